// The one text form of command bytes that the Commands page, druv-settings
// and druv-inspect share.
#include "druv/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

// The spelling of one byte, written out from the rule rather than from the
// escaper's code.
std::string Expected(int b) {
  switch (b) {
    case '\r':
      return "\\r";
    case '\n':
      return "\\n";
    case '\\':
      return "\\\\";
    default:
      break;
  }
  // The backslash is printable too but was answered above; 0x7F is left out of the range and gets
  // the hex form.
  if (b >= 0x20 && b < 0x7F) {
    return std::string(1, static_cast<char>(b));
  }
  const char *hex = "0123456789ABCDEF";
  // Both digits are always written: 9 gives \x09, with 0 from the high four bits and 9 from the
  // low four.
  return std::string("\\x") + hex[b >> 4] + hex[b & 0xF];
}

TEST(EscapeBytes, EveryByteHasOneSpellingAndReadsBack) {
  std::string all;
  std::string all_text;
  for (int b = 0; b < 256; ++b) {
    const std::string byte(1, static_cast<char>(b));
    const std::string text = druv::EscapeBytes(byte);
    EXPECT_EQ(text, Expected(b)) << "byte " << b;
    std::string back;
    std::string error;
    ASSERT_TRUE(druv::UnescapeBytes(text, &back, &error)) << "byte " << b << ": " << error;
    EXPECT_EQ(back, byte) << "byte " << b;
    all += byte;
    all_text += text;
  }
  // Escaping the whole string must equal the joined single spellings, so a byte's spelling cannot
  // depend on its neighbours.
  EXPECT_EQ(druv::EscapeBytes(all), all_text);
  std::string back;
  std::string error;
  ASSERT_TRUE(druv::UnescapeBytes(all_text, &back, &error)) << error;
  EXPECT_EQ(back, all);
}

TEST(EscapeBytes, TabAndQuotesAreNotNamed) {
  EXPECT_EQ(druv::EscapeBytes("\tTEXT \"A\"\r\n"), "\\x09TEXT \"A\"\\r\\n");
}

TEST(UnescapeBytes, ReadsLowerCaseHexAndLayoutBreaksAfterALineFeed) {
  std::string bytes;
  std::string error;
  // \x1BA shows that only two hex digits are taken and the A stays text. The raw line ends after
  // \r\n and \n are layout and add no bytes.
  ASSERT_TRUE(druv::UnescapeBytes("\\x1b\\x1BA\\r\\n\r\nB\\n\nC", &bytes, &error)) << error;
  // The literal is split because a C++ hex escape would otherwise take the A as a further digit.
  EXPECT_EQ(bytes,
            "\x1b\x1b"
            "A\r\nB\nC"s);
}

TEST(UnescapeBytes, RefusesMalformedTextAndLeavesTheBytes) {
  // Character positions count from 1 and point at the backslash, hence 2 for the one after A.
  const struct {
    const char *text;
    const char *error;
  } cases[] = {
      {"A\\", "a \\ ends the text at character 2 (type \\\\ for a backslash)"},
      {"\\x4", "\\x needs two hex digits at character 1"},
      {"\\xG0", "\\x needs two hex digits at character 1"},
      {"\\t", "unknown escape \\t at character 1 (use \\r, \\n, \\\\ or \\xHH)"},
      {"A\nB", "line 1 ends without \\r\\n (type \\r\\n where the printer gets a line end)"},
  };
  for (const auto &c : cases) {
    // Reset for each case. In "A\nB" a valid character comes before the fault, so decoding
    // straight into the output would show here.
    std::string bytes = "kept";
    std::string error;
    EXPECT_FALSE(druv::UnescapeBytes(c.text, &bytes, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
    EXPECT_EQ(bytes, "kept") << c.text;
  }
}

}  // namespace
