/*
 * Keeps one table of the vendor attributes and works from it in three ways: it announces them to
 * IPP clients, checks a value sent for one, and writes a checked value into a job's settings. Each
 * row carries its kind, its limits or keywords, and the function that stores its value. Check a
 * value with VendorValueValid before calling the row's apply, because the apply functions convert
 * text without reporting an error.
 */
#include "printers/vendor-attributes.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "druv/core.h"

namespace druvapp {

namespace {

// The PPD choice of a keyword vendor attribute's value.
const char *Choice(const VendorAttribute &attr, const std::string &value) {
  for (const auto &pair : attr.keywords) {
    if (value == pair.first) {
      return pair.second;
    }
  }
  // A value that matches no pair gets the first pair's choice, the default; front() needs a
  // non-empty list, so only keyword rows may use this.
  return attr.keywords.front().second;
}

// The field is a template argument because VendorApply is a plain function pointer and cannot
// carry which field to fill.
template <std::string LabelSettings::*kField>
void ChoiceTo(const VendorAttribute &attr, const std::string &value, VendorLanding *to) {
  to->settings->*kField = Choice(attr, value);
}

template <std::optional<float> LabelSettings::*kField>
void LengthTo(const VendorAttribute &, const std::string &value, VendorLanding *to) {
  // Even "0" leaves the optional holding a value, so a given zero differs from a length never set.
  to->settings->*kField = HmmToPoints(std::atoi(value.c_str()));
}

template <int LabelSettings::*kField>
void NumberTo(const VendorAttribute &, const std::string &value, VendorLanding *to) {
  to->settings->*kField = std::atoi(value.c_str());
}

template <bool LabelSettings::*kField>
void FlagTo(const VendorAttribute &, const std::string &value, VendorLanding *to) {
  to->settings->*kField = value == "true";
}

void PartialCutTo(const VendorAttribute &, const std::string &value, VendorLanding *to) {
  to->partial_cut = value == "true";
}

}  // namespace

// Built on the first call and never changed, so references and pointers into it stay valid while
// the program runs.
const std::vector<VendorAttribute> &VendorAttributes() {
  using V = VendorAttribute;
  using S = LabelSettings;
  // Lengths in hundredths of a millimetre, as PAPPL's own offsets.
  static const std::vector<VendorAttribute> table = {
      {"druv-media-method",
       V::kKeyword,
       {{"printer-default", "Normal"},
        {"direct-thermal", "Direct"},
        {"thermal-transfer", "Transfer"}},
       0,
       0,
       0,
       ChoiceTo<&S::media_method>},
      {"druv-mark-height",
       V::kInteger,
       {},
       0,
       2540,
       druv::kDefaultGapHmm,
       LengthTo<&S::mark_height>},
      {"druv-mark-offset", V::kInteger, {}, -101600, 101600, 0, LengthTo<&S::mark_offset>},
      {"druv-cut-occurrence",
       V::kKeyword,
       {{"every-label", "Every"},
        {"every-copies", "Copies"},
        {"end-of-job", "Job"},
        {"every-interval", "Specified"}},
       0,
       0,
       0,
       ChoiceTo<&S::occurrence>},
      {"druv-cut-interval", V::kInteger, {}, 1, 100, 1, NumberTo<&S::interval>},
      {"druv-partial-cut", V::kBoolean, {}, 0, 0, 0, PartialCutTo},
      {"druv-mirror-image", V::kBoolean, {}, 0, 0, 0, FlagTo<&S::mirror>},
      {"druv-negative-image", V::kBoolean, {}, 0, 0, 0, FlagTo<&S::negative>},
      {"druv-units",
       V::kKeyword,
       {{"auto", "AUTO"}, {"millimeters", "MM"}, {"inches", "INCH"}},
       0,
       0,
       0,
       ChoiceTo<&S::units>},
      {"druv-vertical-adjust", V::kInteger, {}, -2540, 2540, 0, LengthTo<&S::vertical_offset>},
  };
  return table;
}

const VendorAttribute *FindVendorAttribute(const std::string &name) {
  for (const VendorAttribute &attr : VendorAttributes()) {
    if (name == attr.name) {
      return &attr;
    }
  }
  return nullptr;
}

void AddVendorAttributes(pappl_pr_driver_data_t *data, ipp_t *attrs) {
  // Counting restarts at zero, so names already in the driver data are overwritten; the table must
  // fit PAPPL's fixed-size array.
  data->num_vendor = 0;
  for (const VendorAttribute &attr : VendorAttributes()) {
    data->vendor[data->num_vendor++] = attr.name;
    const std::string supported = std::string(attr.name) + "-supported";
    const std::string def = std::string(attr.name) + "-default";
    switch (attr.kind) {
      case VendorAttribute::kKeyword: {
        std::vector<const char *> names;
        for (const auto &pair : attr.keywords) {
          names.push_back(pair.first);
        }
        // The const tag makes CUPS keep the keyword pointers rather than copy the text, which
        // works because they are string literals.
        ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), supported.c_str(),
                      static_cast<int>(names.size()), nullptr, names.data());
        ippAddString(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), def.c_str(), nullptr,
                     names[0]);
        break;
      }
      case VendorAttribute::kInteger:
        ippAddRange(attrs, IPP_TAG_PRINTER, supported.c_str(), attr.min, attr.max);
        ippAddInteger(attrs, IPP_TAG_PRINTER, IPP_TAG_INTEGER, def.c_str(), attr.default_value);
        break;
      case VendorAttribute::kBoolean:
        ippAddBoolean(attrs, IPP_TAG_PRINTER, supported.c_str(), 1);
        ippAddBoolean(attrs, IPP_TAG_PRINTER, def.c_str(), 0);
        break;
    }
  }
}

bool VendorValueValid(const VendorAttribute &attr, const std::string &value) {
  switch (attr.kind) {
    case VendorAttribute::kKeyword:
      for (const auto &pair : attr.keywords) {
        if (value == pair.first) {
          return true;
        }
      }
      return false;
    case VendorAttribute::kInteger: {
      char *end = nullptr;
      // strtol sets errno on overflow but does not clear it on success, so an old error would
      // reject a good number.
      errno = 0;
      const long number = std::strtol(value.c_str(), &end, 10);
      // An empty string also leaves end at the terminator, hence its own test. For
      // druv-cut-interval, "100" passes, "101" is out of range and "12x" stops at the x. The range
      // is compared as a long, so a number that passes fits the int that atoi later returns.
      return !value.empty() && *end == '\0' && errno == 0 && number >= attr.min &&
             number <= attr.max;
    }
    case VendorAttribute::kBoolean:
      return value == "true" || value == "false";
  }
  return false;
}

}  // namespace druvapp
