/*
 * Turns command bytes into one printable line and back; UnescapeBlock restores exactly what
 * EscapeBlock was given.
 */
#include "escape.h"

#include <cstdio>

namespace druvapp {

std::string EscapeBlock(const std::string &bytes) {
  std::string text;
  // Unsigned, so that a byte such as 0xE9 prints as \xE9 and is not sign-extended.
  for (unsigned char c : bytes) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c < 0x20 || c >= 0x7F) {
      // Four characters and the terminating null.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      text += hex;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> UnescapeBlock(const std::string &text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Unescaped characters pass through unchecked, even those EscapeBlock would have escaped.
    if (text[i] != '\\') {
      bytes += text[i];
      continue;
    }
    // A lone backslash at the end is malformed.
    if (++i >= text.size()) {
      return std::nullopt;
    }
    switch (text[i]) {
      case '\\': bytes += '\\'; break;
      case 'r': bytes += '\r'; break;
      case 'n': bytes += '\n'; break;
      case 'x': {
        // Exactly two digits are required: "\x1B" gives 1 * 16 + 11 = 27.
        const int high = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
        const int low = i + 2 < text.size() ? HexDigit(text[i + 2]) : -1;
        if (high < 0 || low < 0) {
          return std::nullopt;
        }
        bytes += static_cast<char>(high * 16 + low);
        // Stops on the second digit; the loop's own increment steps past it.
        i += 2;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return bytes;
}

}  // namespace druvapp
