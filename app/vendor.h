// The printer's settings that have no IPP attribute of their own: vendor
// attributes "druv-...", each with its "-supported" values and default.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

namespace druvapp {

struct VendorAttribute {
  const char *name;
  enum Kind { kKeyword, kInteger, kBoolean } kind;
  // Keywords: IPP keyword and the filter's PPD choice, in pairs; the first
  // pair is the default.
  std::vector<std::pair<const char *, const char *>> keywords;
  int min = 0;  // integers: the range and the default
  int max = 0;
  int default_value = 0;
};

const std::vector<VendorAttribute> &VendorAttributes();
const VendorAttribute *FindVendorAttribute(const std::string &name);

// Adds every name to the driver data and the -supported and -default
// attributes to `attrs`.
void AddVendorAttributes(pappl_pr_driver_data_t *data, ipp_t *attrs);

// True when `value` (as ippAttributeString writes it) is one of the
// attribute's supported values.
bool VendorValueValid(const VendorAttribute &attr, const std::string &value);

}  // namespace druvapp
