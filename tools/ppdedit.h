// Editing the printer-saved settings of a PPD file as text: the
// "*MivoAttrData" lines that the filter reads, with every other line kept
// byte for byte.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "druv/devmode.h"

namespace ppdedit {

inline constexpr const char *kMainKeyword = kSavedSettingsKeyword;
inline constexpr const char *kOptionsSpec = kSavedOptionsSpec;

// The filter reads at most this many characters of one attribute value.
inline constexpr std::size_t kMaxValueLength = kMaxSavedValue;

// A user command block holds at most this many bytes (and a terminator).
inline constexpr std::size_t kMaxBlockBytes = DM_CMD_SIZE - 1;

// One "*MivoAttrData" attribute, which may span several lines when its quoted
// value holds line breaks.
struct SavedAttr {
  std::size_t first_line = 0;
  std::size_t line_count = 1;
  std::string specifier;  // the option keyword, without a translation
  std::string value;      // the text inside the quotes, or the bare value
};

class PpdDocument {
 public:
  // Splits the bytes into lines.  Fails when they do not look like a PPD file.
  static bool Parse(std::string_view bytes, PpdDocument *doc, std::string *error);

  std::string Serialize() const;

  // Every "*MivoAttrData" attribute, in file order.
  std::vector<SavedAttr> Attributes() const;

  // Leaves exactly one "Options" attribute NAME=VALUE for the name (names
  // compare without regard to case, as the filter's option list does).
  // Returns whether the text changed.
  bool SetOption(std::string_view name, std::string_view value);
  bool UnsetOption(std::string_view name);

  // Replaces the pieces of a command block and its length setting.  An empty
  // block removes them.  Returns whether the text changed.
  bool SetCommand(std::string_view keyword, std::span<const unsigned char> block);
  bool ClearCommand(std::string_view keyword) { return SetCommand(keyword, {}); }

  // Leaves one "*DRUVJobCommands: True" line, or with !allow none, so that
  // jobs may (or may not) carry printer commands of their own.  Returns
  // whether the text changed.
  bool SetJobCommands(bool allow);

 private:
  struct Line {
    std::string text;
    std::string eol;  // "\n", "\r\n", "\r", or empty on a last line without one
  };

  // Removes the attributes for which drop() is true and returns the index
  // where the first of them stood, or npos when none matched.
  template <typename Pred>
  std::size_t RemoveAttributes(Pred drop);
  std::size_t InsertionPoint() const;
  // The entry that begins on line i, its main keyword in *main; false for a
  // line that begins none.  attr->line_count is set in either case.
  bool ParseEntry(std::size_t i, SavedAttr *attr, std::string *main) const;
  void ReadQuotedValue(std::size_t i, std::size_t quote, SavedAttr *attr) const;
  void InsertLines(std::size_t at, const std::vector<std::string> &texts);

  std::vector<Line> lines_;
  std::string eol_ = "\n";  // for the lines we add: the file's own style
};

// Standard Base64 without "=" padding: the filter's decoder takes "=" for a
// data character, and the length setting says where the block ends.
std::string EncodeBase64(std::span<const unsigned char> bytes);

// The "Options" value and the pieces ("KEYWORD=text") of a command block.
std::string OptionValue(std::string_view name, std::string_view value);
std::vector<std::string> CommandPieces(std::string_view keyword, std::string_view base64);

// Name of the length setting of a command block: "LenStartJob" and so on.
std::string LengthName(std::string_view keyword);

// Bytes as readable text, in the escapes of druv/escape.h.
std::string EscapeBytes(std::span<const unsigned char> bytes);

// Why a value cannot be stored in a quoted PPD value, or empty when it can.
std::string CheckQuotable(std::string_view value);

bool EqualsNoCase(std::string_view a, std::string_view b);

// Reading and atomic replacement of a PPD file.  Errors come back as one
// readable sentence.
bool ReadPpdFile(const std::string &path, std::string *bytes, std::string *error);
// Reads a descriptor to its end; false with errno set on a read error.
bool ReadAll(int fd, std::string *bytes);

// Refuses files that are not regular or that carry no write permission (for
// root as well: a read-only PPD is a statement of intent).
bool CheckWritable(const std::string &path, std::string *error);

// Writes a temporary file beside the target with the target's mode and owner,
// flushes it to disk, lets check() look at it (a null check accepts), and
// renames it over the target.  A symbolic link is followed: its target is
// replaced.  On any failure the target is left as it was.
using TempCheck = std::function<bool(const std::string &temp_path, std::string *error)>;
bool ReplaceFile(const std::string &path, std::string_view bytes, const TempCheck &check,
                 std::string *error);

}  // namespace ppdedit
