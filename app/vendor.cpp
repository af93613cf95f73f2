/*
 * Holds the "druv-..." settings in one constant table that the other functions read: one finds an
 * entry by name, one announces the entries to PAPPL and IPP clients, one checks a value's text
 * against an entry. A setting of one of the three kinds needs only a table row to be announced and
 * checked. The table is built on first use and stays unchanged, so pointers into it hold for the
 * life of the process.
 */
#include "vendor.h"

#include <cstdlib>
#include <cstring>

#include "druv/core.h"

namespace druvapp {

const std::vector<VendorAttribute> &VendorAttributes() {
  using V = VendorAttribute;
  // Lengths in hundredths of a millimetre, as PAPPL's own offsets.
  static const std::vector<VendorAttribute> table = {
      {"druv-media-method",
       V::kKeyword,
       {{"printer-default", "Normal"},
        {"direct-thermal", "Direct"},
        {"thermal-transfer", "Transfer"}}},
      {"druv-mark-height", V::kInteger, {}, 0, 2540, druv::kDefaultGapHmm},
      {"druv-mark-offset", V::kInteger, {}, -101600, 101600, 0},
      {"druv-cut-occurrence",
       V::kKeyword,
       {{"every-label", "Every"},
        {"every-copies", "Copies"},
        {"end-of-job", "Job"},
        {"every-interval", "Specified"}}},
      {"druv-cut-interval", V::kInteger, {}, 1, 100, 1},
      {"druv-partial-cut", V::kBoolean, {}},
      {"druv-mirror-image", V::kBoolean, {}},
      {"druv-negative-image", V::kBoolean, {}},
      {"druv-units",
       V::kKeyword,
       {{"auto", "AUTO"}, {"millimeters", "MM"}, {"inches", "INCH"}},
       0,
       0,
       0},
      {"druv-vertical-adjust", V::kInteger, {}, -2540, 2540, 0},
  };
  return table;
}

// The match is exact and case-sensitive; the pointer goes into the static table, so the caller
// must not free it.
const VendorAttribute *FindVendorAttribute(const std::string &name) {
  for (const VendorAttribute &attr : VendorAttributes()) {
    if (name == attr.name) {
      return &attr;
    }
  }
  return nullptr;
}

void AddVendorAttributes(pappl_pr_driver_data_t *data, ipp_t *attrs) {
  data->num_vendor = 0;
  for (const VendorAttribute &attr : VendorAttributes()) {
    // Only the pointer is stored, which works because the names are string literals. PAPPL's
    // vendor array has a fixed size, so the table has to stay within it.
    data->vendor[data->num_vendor++] = attr.name;
    const std::string supported = std::string(attr.name) + "-supported";
    const std::string def = std::string(attr.name) + "-default";
    switch (attr.kind) {
      case VendorAttribute::kKeyword: {
        std::vector<const char *> names;
        for (const auto &pair : attr.keywords) {
          names.push_back(pair.first);
        }
        // IPP_CONST_TAG makes CUPS keep the keyword pointers instead of copying them; they are
        // literals, so they outlive `names`.
        ippAddStrings(attrs, IPP_TAG_PRINTER, IPP_CONST_TAG(IPP_TAG_KEYWORD), supported.c_str(),
                      static_cast<int>(names.size()), nullptr, names.data());
        // A keyword entry needs at least one pair, or there is no names[0].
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
      errno = 0;
      const long number = std::strtol(value.c_str(), &end, 10);
      // strtol gives 0 for an empty text and stops at the first odd character, so both are tested:
      // "12x" fails at the x. errno, cleared above, shows overflow. For druv-mark-height "2540"
      // passes and "2541" does not.
      return !value.empty() && *end == '\0' && errno == 0 && number >= attr.min &&
             number <= attr.max;
    }
    case VendorAttribute::kBoolean:
      return value == "true" || value == "false";
  }
  return false;
}

}  // namespace druvapp
