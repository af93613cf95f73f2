/*
 * Turns raw bytes into printable ASCII text and back. Bytes outside 0x20 to 0x7E become backslash
 * escapes, and a backslash is doubled so that decoding is unambiguous. The decoder also accepts
 * text broken over several lines, dropping those breaks from the result.
 */
#include "druv/escape.h"

#include <utility>

namespace druv {

std::string EscapeBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    // Unsigned, so that the shifts below index kHex within 0 to 15: 0xE9 gives 14 and 9, written
    // \xE9.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\\') {
      text += "\\\\";
    } else if (byte < 0x20 || byte >= 0x7F) {
      text += "\\x";
      text += kHex[byte >> 4];
      text += kHex[byte & 0xF];
    } else {
      text += c;
    }
  }
  return text;
}

bool UnescapeBytes(std::string_view text, std::string *bytes, std::string *error) {
  // Collected locally, so a failure leaves *bytes untouched.
  std::string out;
  bool after_newline_escape = false;
  int line = 1;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      // A typed line break must directly follow a \n escape, so a blank line is refused too.
      if (!after_newline_escape) {
        *error = "line " + std::to_string(line) +
                 " ends without \\r\\n (type \\r\\n where the printer gets a line end)";
        return false;
      }
      ++line;
      // CR LF counts as one break; the LF alone would meet the cleared flag and fail.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        ++i;
      }
      after_newline_escape = false;
      continue;
    }
    after_newline_escape = false;
    if (c != '\\') {
      out += c;
      continue;
    }
    const std::string where = " at character " + std::to_string(i + 1);
    if (i + 1 >= text.size()) {
      *error = "a \\ ends the text" + where + " (type \\\\ for a backslash)";
      return false;
    }
    const char kind = text[++i];
    if (kind == 'r') {
      out += '\r';
    } else if (kind == 'n') {
      out += '\n';
      // Only this escape permits a line break; \x0A yields the same byte but does not.
      after_newline_escape = true;
    } else if (kind == '\\') {
      out += '\\';
    } else if (kind == 'x' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      // For \x1B this is 1 * 16 + 11 = 27.
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else if (kind == 'x') {
      *error = "\\x needs two hex digits" + where;
      return false;
    } else {
      *error =
          "unknown escape \\" + std::string(1, kind) + where + " (use \\r, \\n, \\\\ or \\xHH)";
      return false;
    }
  }
  *bytes = std::move(out);
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

}  // namespace druv
