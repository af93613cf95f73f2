// The per-printer store, the escaping of command blocks and the blocks kept
// in it: what survives, and what is refused rather than sent in part.
#include <sys/stat.h>

#include <optional>
#include <set>
#include <string>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "printers/command-block-text.h"
#include "printers/models.h"
#include "printers/printer-store.h"
#include "test_util.h"
#include "web/commands-page.h"

namespace {

// The bytes of an escaped text, or nullopt when it is malformed.
std::optional<std::string> UnescapeBlock(const std::string &text) {
  std::string bytes;
  std::string error;
  if (!druvapp::ParseCommandBlock(text, &bytes, &error)) {
    return std::nullopt;
  }
  return bytes;
}

TEST(Escape, EveryByteRoundTrips) {
  std::string all;
  for (int c = 0; c < 256; ++c) {
    all += static_cast<char>(c);
  }
  const std::string text = druvapp::EscapeCommandBlock(all);
  EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
  EXPECT_EQ(UnescapeBlock(text), all);
  EXPECT_EQ(druvapp::EscapeCommandBlock("A\r\n\\\x1b"), "A\\r\\n\\\\\\x1B");
}

TEST(Escape, MalformedTextIsRefused) {
  for (const char *text : {"\\", "ab\\", "\\q", "\\x", "\\x4", "\\xG0"}) {
    EXPECT_EQ(UnescapeBlock(text), std::nullopt) << text;
  }
  EXPECT_EQ(UnescapeBlock("\\x4a\\x4A"), "JJ");
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { druvapp::SetStoreDirectory(dir_.path()); }
  druvtest::TempDir dir_;
};

TEST_F(StoreTest, ValuesAreKeptPerPrinterAndRemoved) {
  EXPECT_TRUE(druvapp::LoadPrinterValues(1).empty());
  ASSERT_TRUE(druvapp::StorePrinterValue(1, "speed-default", std::string("5080")));
  ASSERT_TRUE(druvapp::StorePrinterValue(1, "cmd.end_job", std::string("a=b")));
  ASSERT_TRUE(druvapp::StorePrinterValue(2, "speed-default", std::string("7620")));
  EXPECT_EQ(druvapp::LoadPrinterValues(1),
            (druvapp::StoredValues{{"cmd.end_job", "a=b"}, {"speed-default", "5080"}}));
  ASSERT_TRUE(druvapp::StorePrinterValue(1, "cmd.end_job", std::nullopt));
  EXPECT_EQ(druvapp::LoadPrinterValues(1), (druvapp::StoredValues{{"speed-default", "5080"}}));
  druvapp::ForgetPrinter(1);
  EXPECT_TRUE(druvapp::LoadPrinterValues(1).empty());
  EXPECT_EQ(druvapp::LoadPrinterValues(2).size(), 1u);
  // Only the files themselves: no half-written copy is left.
  EXPECT_EQ(dir_.entries(), (std::vector<std::string>{"druv-printer-2.values"}));
}

// PAPPL may still be saving a printer's defaults when the printer is
// deleted: that save must not bring back the file.
TEST_F(StoreTest, AForgottenPrintersFileStaysGoneUntilThePrinterIsBack) {
  ASSERT_TRUE(druvapp::StorePrinterValue(3, "speed-default", std::string("5080")));
  druvapp::ForgetPrinter(3);
  EXPECT_FALSE(druvapp::StorePrinterValue(3, "speed-default", std::string("5080")));
  EXPECT_EQ(dir_.entries(), std::vector<std::string>{});
  druvapp::RememberPrinter(3);
  EXPECT_TRUE(druvapp::StorePrinterValue(3, "speed-default", std::string("7620")));
  EXPECT_EQ(druvapp::LoadPrinterValues(3), (druvapp::StoredValues{{"speed-default", "7620"}}));
}

// Every save of the system stores each printer's values again: a value
// that has not changed costs no new file (each write replaces the file, so
// its inode tells), and removing a value that is not there makes none.
TEST_F(StoreTest, OnlyAChangeRewritesThePrintersFile) {
  const auto inode = [&](int id) {
    struct stat st {};
    return stat(dir_.file("druv-printer-" + std::to_string(id) + ".values").c_str(), &st) == 0
               ? st.st_ino
               : ino_t{0};
  };
  ASSERT_TRUE(druvapp::StorePrinterValue(1, "speed-default", std::string("5080")));
  ASSERT_TRUE(druvapp::StorePrinterValue(2, "speed-default", std::string("5080")));
  const ino_t first = inode(1);
  const ino_t other = inode(2);
  ASSERT_NE(first, ino_t{0});
  EXPECT_TRUE(druvapp::StorePrinterValue(1, "speed-default", std::string("5080")));
  EXPECT_TRUE(druvapp::StorePrinterValue(1, "darkness-configured", std::nullopt));
  EXPECT_EQ(inode(1), first);
  EXPECT_TRUE(druvapp::StorePrinterValue(1, "speed-default", std::string("7620")));
  EXPECT_NE(inode(1), first);
  EXPECT_EQ(inode(2), other);
  EXPECT_EQ(druvapp::LoadPrinterValues(1), (druvapp::StoredValues{{"speed-default", "7620"}}));
  EXPECT_TRUE(druvapp::StorePrinterValue(3, "speed-default", std::nullopt));
  EXPECT_EQ(inode(3), ino_t{0});
}

TEST_F(StoreTest, TextThatWouldBreakTheFileIsRefused) {
  EXPECT_FALSE(druvapp::StorePrinterValue(1, "a\nb", std::string("1")));
  EXPECT_FALSE(druvapp::StorePrinterValue(1, "a=b", std::string("1")));
  EXPECT_FALSE(druvapp::StorePrinterValue(1, "", std::string("1")));
  EXPECT_FALSE(druvapp::StorePrinterValue(1, "name", std::string("two\nlines")));
  EXPECT_TRUE(druvapp::LoadPrinterValues(1).empty());
}

TEST_F(StoreTest, AStoreThatCannotBeWrittenSaysSo) {
  druvapp::SetStoreDirectory(dir_.file("missing"));
  EXPECT_FALSE(druvapp::StorePrinterValue(1, "speed-default", std::string("1")));
}

// The label table the drivers are made from is the PPDs' own.
TEST(Labels, ModelsFollowThePpdSource) {
  const auto &models = druvapp::Models();
  ASSERT_EQ(models.size(), 4u);
  const druvapp::Model *big = druvapp::FindModel("druv_4inch-300dpi");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->dpi, 300);
  EXPECT_EQ(big->max_width, 10795);  // 4.25 in
  EXPECT_EQ(big->sizes.front().pwg_name, "oe_4x6-label_4x6in");
  EXPECT_EQ(big->sizes.front().legacy_name, "oe_w288h432_4x6in");
  EXPECT_EQ(big->sizes.front().text, "4.00 x 6.00 in");
  EXPECT_EQ(druvapp::FindSize(*big, "oe_w288h432_4x6in"), &big->sizes.front());
  EXPECT_EQ(big->default_speed, 30);
  const druvapp::Model *small = druvapp::FindModel("druv_2inch-203dpi");
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(small->sizes.front().ppd_name, "w144h72");
  bool metric = false;
  for (const auto &size : small->sizes) {
    if (size.ppd_name == "w142h85") {
      metric = true;
      EXPECT_EQ(size.pwg_name, "om_50x30-label_50x30mm");
      EXPECT_EQ(size.width, 5000);
      EXPECT_FLOAT_EQ(size.width_points, 50 * 72 / 25.4f);
    }
  }
  EXPECT_TRUE(metric);
  EXPECT_EQ(druvapp::FindModel("druv_3inch-203dpi"), nullptr);
}

// Beside the PPDs' sizes, the common sizes of the head's stock: each within
// the head, none twice.
TEST(Labels, ModelsOfferTheCommonSizesTheirHeadTakes) {
  for (const druvapp::Model &model : druvapp::Models()) {
    SCOPED_TRACE(model.driver);
    std::set<std::string> names;
    std::set<std::pair<int, int>> sizes;
    for (const auto &size : model.sizes) {
      EXPECT_TRUE(names.insert(size.pwg_name).second) << size.pwg_name;
      EXPECT_TRUE(sizes.insert({size.width, size.length}).second) << size.pwg_name;
      EXPECT_LE(size.width, model.max_width) << size.pwg_name;
      EXPECT_FALSE(size.text.empty()) << size.pwg_name;
    }
    const bool wide = model.max_width > 6000;
    EXPECT_GE(model.sizes.size(), wide ? 40u : 25u);
    EXPECT_EQ(druvapp::FindSize(model, "oe_4x8-label_4x8in") != nullptr, wide);
    EXPECT_NE(druvapp::FindSize(model, "oe_2x4-label_2x4in"), nullptr);
    EXPECT_NE(druvapp::FindSize(model, "oe_2-25x1-25-label_2.25x1.25in"), nullptr);
    // The common metric stock, on every head it fits.
    for (const char *name :
         {"om_40x30-label_40x30mm", "om_50x25-label_50x25mm", "om_50x30-label_50x30mm",
          "om_58x40-label_58x40mm", "om_100x50-label_100x50mm", "om_100x150-label_100x150mm"}) {
      const pwg_media_t *pwg = pwgMediaForPWG(name);
      ASSERT_NE(pwg, nullptr);
      EXPECT_EQ(druvapp::FindSize(model, name) != nullptr, pwg->width <= model.max_width) << name;
    }
  }
}

}  // namespace
