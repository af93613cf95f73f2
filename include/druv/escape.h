// The one text form of printer command bytes, which the Commands page,
// druv-settings and druv-inspect all show: "\r", "\n" and "\\" for CR, LF
// and backslash, printable ASCII as itself, and "\xHH" (upper-case hex) for
// every other byte, a tab included, so that the form has four spellings and
// reads back with no table of names.
#pragma once

#include <string>
#include <string_view>

namespace druv {

std::string EscapeBytes(std::string_view bytes);

// Reads escaped text back into bytes (hex digits in either case).  A line
// break in the text (CR, LF or CR LF, as a text box sends its lines) is
// only layout and is allowed only right after a "\n" escape, so that a line
// typed without its "\r\n" is refused rather than joined to the next one.
// False with a reason in `error`, and `bytes` untouched, for a malformed
// escape or a stray line break.
bool UnescapeBytes(std::string_view text, std::string *bytes, std::string *error);

// The value of one hex digit (either case), or -1.
int HexValue(char c);

}  // namespace druv
