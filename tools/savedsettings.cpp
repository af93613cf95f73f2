/*
 * Answers questions about saved settings the way the filter would: which ones a PPD holds, what a
 * command block decodes to, whether a value is acceptable and which option names exist. The
 * functions that need an open PPD load CUPS for the length of one call through CupsBinding and
 * open the file with OpenPpd, which also words the error. The name functions work from the option
 * tables alone and need no file.
 */
#include "savedsettings.h"

#include <cups/cups.h>
#include <cups/ppd.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "druv/common.h"
#include "druv/core.h"
#include "druv/debug.h"
#include "druv/devmode.h"
#include "druv/libloader.h"
#include "ppdedit.h"

namespace ppdedit {

namespace {

// Changes only A to Z, whatever the locale; other bytes pass through.
std::string LowerCase(std::string_view s) {
  std::string out(s);
  for (char &c : out) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return out;
}

// Levenshtein distance in one row of memory: after round i, row[j] is the cost of turning the
// first i characters of a into the first j of b. "sped" to "speed" costs 1.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // The old row[j] is the diagonal neighbour of the next column, so it is saved before being
      // overwritten.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// Owns the loaded library table and frees it only if loading succeeded. Copies are forbidden
// because each would free the same table. Whatever came from the table must be released before
// this object goes.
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

// The PPD at path through the binding, or null with the reason in *error.
ppd_file_t *OpenPpd(CupsBinding &cups, const std::string &path, std::string *error) {
  if (!cups.bound) {
    *error = "cannot load the CUPS library";
    return nullptr;
  }
  // The caller owns the file and closes it through the same table.
  ppd_file_t *ppd = cups.table.ppdOpenFile(path.c_str());
  if (ppd == nullptr) {
    int line = 0;
    const ppd_status_t status = ppdLastError(&line);
    *error = "cannot read " + path + " as a PPD file: " + ppdErrorString(status) + " on line " +
             std::to_string(line);
  }
  return ppd;
}

}  // namespace

// Compares exactly, letter case included, unlike SavedSettings::Find.
bool IsCommandKeyword(std::string_view name) {
  return std::any_of(std::begin(kCommandKeywords), std::end(kCommandKeywords),
                     [&](const char *k) { return name == k; });
}

// Returns the first match, or null. The pointer leads into options and lasts only until that list
// changes.
const std::string *SavedSettings::Find(std::string_view name) const {
  for (const auto &[n, v] : options) {
    if (EqualsNoCase(n, name)) {
      return &v;
    }
  }
  return nullptr;
}

bool CollectSavedSettings(const std::string &path, SavedSettings *out, std::string *error) {
  // Cleared before anything can fail, so a false return leaves no settings of an earlier file
  // behind.
  out->options.clear();
  out->passed_over.clear();
  out->job_commands = false;
  CupsBinding cups;
  CupsLibrary *lib = &cups.table;
  ppd_file_t *ppd = OpenPpd(cups, path, error);
  if (ppd == nullptr) {
    return false;
  }

  // The filter's own collection; its warnings are the filter's to log; the
  // tool reports what was passed over in its own words.
  cups_option_t *options = nullptr;
  int num_options = 0;
  druv::JobContext quiet;
  quiet.log = JobLog{[](void *, int, const char *) {}, nullptr};
  // The argument list selects the filter's overload; this is no recursion.
  num_options = CollectSavedSettings(quiet, lib, ppd, &options, &out->passed_over);
  out->job_commands = JobCommandsAllowed(lib, ppd);
  lib->ppdClose(ppd);

  for (int i = 0; i < num_options; ++i) {
    // Names and values are copied into strings before cupsFreeOptions releases the originals.
    out->options.emplace_back(options[i].name, options[i].value);
  }
  lib->cupsFreeOptions(num_options, options);
  return true;
}

std::vector<unsigned char> DecodeBlock(const std::string &text) {
  auto block = std::make_unique<unsigned char[]>(DECODE_BLOCK_SIZE);
  Decode(text.c_str(), block.get());
  // The length is worked out from the text and capped at kMaxBlockBytes, the most a command block
  // may hold.
  const std::size_t count = std::min(GetDecodedLength(text.c_str()), kMaxBlockBytes);
  return std::vector<unsigned char>(block.get(), block.get() + count);
}

bool IsCatalogueKeyword(std::string_view name) {
  // A string_view need not end in a null, so the C lookup gets a std::string copy.
  return GetOptionTypeByName(std::string(name).c_str()) != nullptr;
}

// A name the catalogue does not know comes back unchanged.
std::string CatalogueSpelling(std::string_view name) {
  const MivoOption *row = GetOptionTypeByName(std::string(name).c_str());
  return row ? row->name : std::string(name);
}

std::vector<std::string> OtherSpellings(std::string_view name) {
  const std::string key(name);
  const int id = GetOptionIDByName(key.c_str());
  std::vector<std::string> spellings;
  for (const SecondSpelling &second : kSecondSpellings) {
    if (second.id == id) {
      spellings.emplace_back(second.name);
      // Both the second spelling and the catalogue's name for it go in, and the final erase takes
      // out the one asked about. That erase is exact, so a name given in other letter case removes
      // nothing.
      spellings.push_back(CatalogueSpelling(second.name));
    }
  }
  std::erase(spellings, key);
  return spellings;
}

// False means only that the PPD could not be opened, with the reason in *error; the verdict on the
// value goes to *problem.
bool JudgeSetting(const std::string &path, const std::string &name, const std::string &value,
                  std::string *problem, std::string *error) {
  CupsBinding cups;
  CupsLibrary *lib = &cups.table;
  ppd_file_t *ppd = OpenPpd(cups, path, error);
  if (ppd == nullptr) {
    return false;
  }
  // Any label of the file may be chosen by a job: a length is out of
  // bounds only when it fits none of them.
  ValueContext context;
  context.choices = lib->ppdFindOption(ppd, CatalogueSpelling(name).c_str());
  for (int i = 0; i < ppd->num_sizes; ++i) {
    // Width and height are maximised separately and may come from different sizes: 100 x 300 and
    // 200 x 150 give 200 x 300.
    context.width = std::max(context.width, ppd->sizes[i].width);
    context.height = std::max(context.height, ppd->sizes[i].length);
  }
  // The custom maximum counts only when the file allows custom sizes.
  if (ppd->variable_sizes) {
    context.width = std::max(context.width, ppd->custom_max[0]);
    context.height = std::max(context.height, ppd->custom_max[1]);
  }
  *problem = JudgeOptionValue(GetOptionIDByName(name.c_str()), value.c_str(), context);
  // Closed only after the judgement, because context.choices points into the open PPD.
  lib->ppdClose(ppd);
  return true;
}

std::vector<std::string> CloseMatches(std::string_view name) {
  const std::string lower = LowerCase(name);
  std::vector<std::pair<std::size_t, std::string>> found;
  for (int i = 0; i < g_mivo_options_num; ++i) {
    const std::string keyword = g_mivo_options[i].name;
    const std::string key_lower = LowerCase(keyword);
    const std::size_t distance = EditDistance(lower, key_lower);
    // Containment counts only from four characters on, since shorter fragments would turn up in
    // too many keywords.
    const bool contains = lower.size() >= 4 && (key_lower.find(lower) != std::string::npos ||
                                                lower.find(key_lower) != std::string::npos);
    // Longer names may have more typing errors: one edit up to 4 characters, two up to 8, three
    // beyond. A 7-letter "darknes" may thus be two edits off.
    const std::size_t allowed = lower.size() <= 4 ? 1 : lower.size() <= 8 ? 2 : 3;
    if (distance <= allowed || contains) {
      found.emplace_back(distance, keyword);
    }
  }
  // Keywords found by containment keep their real distance and so sort behind closer ones; ties
  // stay in table order.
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
