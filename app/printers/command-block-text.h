// The text form of the command blocks (their escapes, as the Commands page
// shows and reads them) and the parsing of the page's form.  Nothing here
// needs PAPPL, so the parsing can be tested on its own.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "printers/command-blocks.h"

namespace druvapp {

// The four blocks in the order the page shows them.
struct CommandBlockField {
  std::string CommandBlocks::*member;
  const char *form_name;   // the form field
  const char *store_name;  // the name in the printer's store
  const char *label;       // what the page calls it
};
extern const CommandBlockField kCommandBlockFields[4];

// Shows bytes as one line of printable text: "\r", "\n", "\\" and "\xHH"
// for every other byte below 0x20, 0x7F and above.
std::string EscapeCommandBlock(std::string_view bytes);

// The text as the page shows it in its box: escaped, with a real line break
// after every "\n" so that a block of lines reads as lines.
std::string ShowCommandBlock(std::string_view bytes);

// Reads escaped text back into bytes.  A line break in the text (CR, LF or
// CR LF, as a browser sends a box's lines) is only layout and is allowed
// only right after a "\n" escape, so that a line typed without its "\r\n"
// is refused rather than joined to the next one.  Other characters stand
// for themselves.  False with a reason in `error` for a malformed escape or
// a stray line break.
bool ParseCommandBlock(std::string_view text, std::string *bytes, std::string *error);

// Most bytes of a Commands form body: four blocks written wholly in
// escapes, each escape URL-encoded, with room to spare.
inline constexpr std::size_t kMaxCommandsForm = std::size_t{64} * 1024;

// The fields of an application/x-www-form-urlencoded body ("+" a space,
// "%HH" a byte, a later field of the same name winning).  False for a
// malformed "%" escape.
bool ParseFormBody(std::string_view body, std::map<std::string, std::string> *fields);

// The four blocks of a submitted form (field name to value).  False with a
// reason when a field is missing, malformed or longer than a block holds;
// `blocks` is then left as it was.
bool ParseCommandsForm(const std::map<std::string, std::string> &form, CommandBlocks *blocks,
                       std::string *error);

}  // namespace druvapp
