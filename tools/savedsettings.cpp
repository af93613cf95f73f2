#include "savedsettings.h"

#include <cups/cups.h>
#include <cups/ppd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "common.h"
#include "devmode.h"
#include "libloader.h"
#include "ppdedit.h"

namespace ppdedit {

namespace {

// The catalogue rows whose pieces the filter joins.
bool IsPiecedId(int id) {
  switch (id) {
    case 405:
    case 407:
    case 409:
    case 411:
    case 450:
    case 451:
    case 452:
    case 453:
      return true;
    default:
      return false;
  }
}

std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

struct CupsBinding {
  CupsLibrary table{};
  bool bound = false;
  CupsBinding() { bound = LoadCupsLibrary(&table) == 0; }
  ~CupsBinding() {
    if (bound) {
      FreeCupsLibrary(&table);
    }
  }
  CupsBinding(const CupsBinding &) = delete;
  CupsBinding &operator=(const CupsBinding &) = delete;
};

}  // namespace

bool IsCommandKeyword(std::string_view name) {
  return std::any_of(std::begin(kCommandKeywords), std::end(kCommandKeywords),
                     [&](const char *k) { return name == k; });
}

const std::string *SavedSettings::Find(std::string_view name) const {
  for (const auto &[n, v] : options) {
    if (EqualsNoCase(n, name)) {
      return &v;
    }
  }
  return nullptr;
}

bool CollectSavedSettings(const std::string &path, SavedSettings *out, std::string *error) {
  out->options.clear();
  out->passed_over.clear();
  CupsBinding cups;
  if (!cups.bound) {
    *error = "cannot load the CUPS library";
    return false;
  }
  CupsLibrary *lib = &cups.table;
  ppd_file_t *ppd = lib->ppdOpenFile(path.c_str());
  if (ppd == nullptr) {
    int line = 0;
    const ppd_status_t status = ppdLastError(&line);
    *error = "cannot read " + path + " as a PPD file: " + ppdErrorString(status) + " on line " +
             std::to_string(line);
    return false;
  }

  // The same walk as the filter's: every "Options" attribute in file order,
  // later names replacing earlier ones, then the joined pieces of each
  // command keyword in catalogue order.
  int num_options = 0;
  cups_option_t *options = nullptr;
  for (ppd_attr_t *attr = lib->ppdFindAttr(ppd, kMainKeyword, kOptionsSpec); attr != nullptr;
       attr = lib->ppdFindNextAttr(ppd, kMainKeyword, kOptionsSpec)) {
    const char *value = attr->value;
    if (value != nullptr && std::strlen(value) > kMaxValueLength) {
      out->passed_over.emplace_back(value);
      continue;
    }
    const char *eq = value ? std::strchr(value, '=') : nullptr;
    if (eq != nullptr) {
      const std::string name(value, eq);
      num_options = lib->cupsAddOption(name.c_str(), eq + 1, num_options, &options);
    }
  }
  for (int i = 0; i < g_mivo_options_num; ++i) {
    if (IsPiecedId(g_mivo_options[i].id)) {
      GetPrinterOptionsCommand(&options, lib, ppd, g_mivo_options[i].name, &num_options);
    }
  }
  lib->ppdClose(ppd);

  for (int i = 0; i < num_options; ++i) {
    out->options.emplace_back(options[i].name, options[i].value);
  }
  lib->cupsFreeOptions(num_options, options);
  return true;
}

std::vector<unsigned char> DecodeBlock(const std::string &text) {
  auto block = std::make_unique<unsigned char[]>(DECODE_BLOCK_SIZE);
  Decode(text.c_str(), block.get());
  const std::size_t count = std::min(GetDecodedLength(text.c_str()), kMaxBlockBytes);
  return std::vector<unsigned char>(block.get(), block.get() + count);
}

bool IsCatalogueKeyword(std::string_view name) {
  return GetOptionTypeByName(std::string(name).c_str()) != nullptr;
}

std::vector<std::string> CloseMatches(std::string_view name) {
  const std::string lower = LowerCase(name);
  std::vector<std::pair<std::size_t, std::string>> found;
  for (int i = 0; i < g_mivo_options_num; ++i) {
    const std::string keyword = g_mivo_options[i].name;
    const std::string key_lower = LowerCase(keyword);
    const std::size_t distance = EditDistance(lower, key_lower);
    const bool contains = lower.size() >= 4 && (key_lower.find(lower) != std::string::npos ||
                                                lower.find(key_lower) != std::string::npos);
    const std::size_t allowed = lower.size() <= 4 ? 1 : lower.size() <= 8 ? 2 : 3;
    if (distance <= allowed || contains) {
      found.emplace_back(distance, keyword);
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const auto &a, const auto &b) { return a.first < b.first; });
  std::vector<std::string> names;
  for (auto &entry : found) {
    names.push_back(std::move(entry.second));
  }
  return names;
}

std::vector<std::string> CatalogueKeywords() {
  std::vector<std::string> names;
  for (int i = 0; i < g_mivo_options_num; ++i) {
    names.emplace_back(g_mivo_options[i].name);
  }
  return names;
}

}  // namespace ppdedit
