// The printer's settings that have no IPP attribute of their own: vendor
// attributes "druv-...", each with its "-supported" values and default.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <string_view>
#include <vector>

#include "jobs/label-settings.h"

namespace druvapp {

struct VendorAttribute;

// A job's settings as its vendor values fill them.
struct VendorLanding {
  LabelSettings *settings;
  // A cut that leaves the label hanging, when the label mode cuts.
  bool partial_cut = false;
};

// How one checked value lands in a job's settings.
using VendorApply = void (*)(const VendorAttribute &attr, const std::string &value,
                             VendorLanding *to);

struct VendorAttribute {
  const char *name;
  enum Kind { kKeyword, kInteger, kBoolean } kind;
  // Keywords: IPP keyword and the filter's PPD choice, in pairs; the first
  // pair is the default.
  std::vector<std::pair<const char *, const char *>> keywords;
  int min = 0;  // integers: the range and the default
  int max = 0;
  int default_value = 0;
  VendorApply apply = nullptr;
};

const std::vector<VendorAttribute> &VendorAttributes();
const VendorAttribute *FindVendorAttribute(const std::string &name);

// Adds every name to the driver data and the -supported and -default
// attributes to `attrs`.
void AddVendorAttributes(pappl_pr_driver_data_t *data, ipp_t *attrs);

// True when `value` (as ippAttributeString writes it) is one of the
// attribute's supported values.
bool VendorValueValid(const VendorAttribute &attr, const std::string &value);

// A setting's name without `suffix` ("-default", "-ready"), or the name as
// it is when it does not end in it or is nothing else.
inline std::string_view WithoutSuffix(std::string_view name, std::string_view suffix = "-default") {
  return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix
             ? name.substr(0, name.size() - suffix.size())
             : name;
}

}  // namespace druvapp
