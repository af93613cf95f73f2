// The printer-saved settings of a PPD file as the filter itself collects
// them, and the catalogue of names it understands.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ppdedit {

// The four blocks the filter sends, and the texts kept beside them.
inline constexpr const char *kCommandKeywords[] = {"StartJob", "StartLabel", "EndLabel", "EndJob"};
inline constexpr const char *kKeptKeywords[] = {"OriStartJob", "OriStartLabel", "OriEndLabel",
                                                "OriEndJob"};

bool IsCommandKeyword(std::string_view name);

// The option list the filter builds from the file's "*MivoAttrData"
// attributes, in list order, with the joined Base64 text of each command
// block under its keyword.
struct SavedSettings {
  std::vector<std::pair<std::string, std::string>> options;
  // "Options" values too long for the filter, which passes them over.
  std::vector<std::string> passed_over;
  // Whether the file lets jobs carry their own printer commands.
  bool job_commands = false;

  // The value of a name (compared without regard to case, as the list
  // does), or null.
  const std::string *Find(std::string_view name) const;
};

// Opens the file with the CUPS library as the filter does.  Fails with a
// readable sentence when the library or the file cannot be opened.
bool CollectSavedSettings(const std::string &path, SavedSettings *out, std::string *error);

// The bytes that the filter decodes from a command text: at most 1023.
std::vector<unsigned char> DecodeBlock(const std::string &text);

bool IsCatalogueKeyword(std::string_view name);

// The catalogue's own spelling of a keyword ("AdjustHoriaontal" for
// "AdjustHorizontal"), or the name itself when it is none.
std::string CatalogueSpelling(std::string_view name);
// Every other spelling of the keyword that the filter takes for it.
std::vector<std::string> OtherSpellings(std::string_view name);

// Why the filter would refuse, hold or misread the value of a setting in
// this PPD file (its choices for the option, else the catalogue's; lengths
// against its largest label), in the filter's own words; empty when it
// would take it.  False with a readable sentence when the file cannot be
// read.
bool JudgeSetting(const std::string &path, const std::string &name, const std::string &value,
                  std::string *problem, std::string *error);

// Catalogue keywords that look like a mistyped name: the same word in
// another case, a few letters off, or one containing the other.
std::vector<std::string> CloseMatches(std::string_view name);

// Every catalogue keyword, in catalogue order.
std::vector<std::string> CatalogueKeywords();

}  // namespace ppdedit
