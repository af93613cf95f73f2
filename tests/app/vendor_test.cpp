// The vendor attributes land from their own table: each value reaches its
// own field of a job's settings and no other.
#include "printers/vendor-attributes.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

using druvapp::LabelSettings;

// One row of the table: the text given for an attribute, and a callback that makes the same change
// by hand on fresh settings.
struct Landing {
  const char *name;
  const char *value;
  std::function<void(LabelSettings *, bool *)> expect;  // writes what should change
};

TEST(VendorAttributes, EachValueLandsInItsOwnField) {
  using druvapp::HmmToPoints;
  // Expected results are spelled out in the settings' own terms, so "every-interval" must arrive
  // as "Specified" and "254" as HmmToPoints(254).
  const Landing cases[] = {
      {"druv-media-method", "thermal-transfer",
       [](LabelSettings *s, bool *) { s->media_method = "Transfer"; }},
      {"druv-mark-height", "254",
       [](LabelSettings *s, bool *) { s->mark_height = HmmToPoints(254); }},
      {"druv-mark-offset", "-300",
       [](LabelSettings *s, bool *) { s->mark_offset = HmmToPoints(-300); }},
      {"druv-cut-occurrence", "every-interval",
       [](LabelSettings *s, bool *) { s->occurrence = "Specified"; }},
      {"druv-cut-interval", "7", [](LabelSettings *s, bool *) { s->interval = 7; }},
      {"druv-partial-cut", "true", [](LabelSettings *, bool *cut) { *cut = true; }},
      {"druv-mirror-image", "true", [](LabelSettings *s, bool *) { s->mirror = true; }},
      {"druv-negative-image", "true", [](LabelSettings *s, bool *) { s->negative = true; }},
      {"druv-units", "millimeters", [](LabelSettings *s, bool *) { s->units = "MM"; }},
      {"druv-vertical-adjust", "42",
       [](LabelSettings *s, bool *) { s->vertical_offset = HmmToPoints(42); }},
  };
  // Adding an attribute to the table without a row here makes the counts differ and stops the test
  // before the loop.
  ASSERT_EQ(std::size(cases), druvapp::VendorAttributes().size());
  for (const Landing &c : cases) {
    SCOPED_TRACE(c.name);
    const druvapp::VendorAttribute *attr = druvapp::FindVendorAttribute(c.name);
    ASSERT_NE(attr, nullptr);
    ASSERT_TRUE(druvapp::VendorValueValid(*attr, c.value));
    LabelSettings got;
    // Settings are written through the pointer into got, while the partial cut flag stays in the
    // landing itself, hence the separate want_cut.
    druvapp::VendorLanding to{&got};
    attr->apply(*attr, c.value, &to);
    // Starts from the same defaults as got, so a field the callback leaves alone must still hold
    // its default after apply.
    LabelSettings want;
    bool want_cut = false;
    c.expect(&want, &want_cut);
    EXPECT_EQ(to.partial_cut, want_cut);
    // Every row compares all these fields, which is how a write to the wrong one shows up; a new
    // settings field needs its own line here.
    EXPECT_EQ(got.media_method, want.media_method);
    EXPECT_EQ(got.occurrence, want.occurrence);
    EXPECT_EQ(got.units, want.units);
    EXPECT_EQ(got.interval, want.interval);
    EXPECT_EQ(got.mirror, want.mirror);
    EXPECT_EQ(got.negative, want.negative);
    EXPECT_EQ(got.mark_height, want.mark_height);
    EXPECT_EQ(got.mark_offset, want.mark_offset);
    EXPECT_EQ(got.vertical_offset, want.vertical_offset);
  }
}

}  // namespace
