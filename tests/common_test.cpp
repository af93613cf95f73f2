// Decoding of the user command texts.
#include "druv/common.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The bytes before the block's zero byte, found from the expected length so
// that decoded zero bytes are kept.
std::string Decoded(const std::string &text, std::size_t length) {
  unsigned char block[DECODE_BLOCK_SIZE];
  std::memset(block, 0xAA, sizeof block);
  Decode(text.c_str(), block);
  EXPECT_EQ(block[length], 0) << "zero byte after the decoded bytes";
  return std::string(reinterpret_cast<const char *>(block), length);
}

// A text of n alphabet characters that walks the whole alphabet.
std::string AlphabetText(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    text += g_alphabet[(i * 7) % 64];
  }
  return text;
}

TEST(Decode, ExamplesGiveTheirBytes) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {"QUI", "AB"},
      {"QQ", "A"},
      {"Q", ""},
      {"QUJDRA", "ABCD"},
      {"QQ==", std::string("\x41\x0F\xFF", 3)},
      {"", ""},
      {"QUJDREVG", "ABCDEF"},
      {"AAAA", std::string(3, '\0')},
      {"////", "\xFF\xFF\xFF"},
      {"+/+/", "\xFB\xFF\xBF"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(Decoded(c.text, c.bytes.size()), c.bytes);
  }
}

TEST(Decode, EveryByteOutsideTheAlphabetCounts63) {
  // "////" decodes to three 0xFF bytes; each of these must do the same.
  const std::vector<std::string> texts = {
      "====", "----", "____", "\r\n \t", "\x80\x80\x80\x80", "\xFF\xFE\xC3\xA9", "!*.:",
  };
  for (const std::string &text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    EXPECT_EQ(Decoded(text, 3), "\xFF\xFF\xFF");
  }
  // Mixed in, such a byte does not end or shift the text.
  EXPECT_EQ(Decoded("Q=JD", 3), "\x43\xF2\x43");
}

TEST(Decode, EveryAlphabetCharacterHasItsPosition) {
  // Four copies of a character at position p give p repeated in 24 bits.
  for (int p = 0; p < 64; ++p) {
    const std::string text(4, g_alphabet[p]);
    const std::uint32_t v = static_cast<std::uint32_t>(p);
    const std::uint32_t group = v << 18 | v << 12 | v << 6 | v;
    const std::string expected = {static_cast<char>(group >> 16), static_cast<char>(group >> 8),
                                  static_cast<char>(group)};
    EXPECT_EQ(Decoded(text, 3), expected) << "position " << p;
  }
}

TEST(Decode, BlockHoldsAtMost1023BytesAndItsZeroByte) {
  struct Case {
    std::size_t chars;
    std::size_t full_length;  // what the whole text decodes to
  };
  for (const Case c : {Case{1364, 1023}, Case{1368, 1026}, Case{8191, 6143}}) {
    SCOPED_TRACE(std::to_string(c.chars) + " characters");
    const std::string text = AlphabetText(c.chars);
    EXPECT_EQ(GetDecodedLength(text.c_str()), c.full_length);

    // The block sits between guard bytes that must stay as they were.
    std::vector<unsigned char> memory(DECODE_BLOCK_SIZE + 64, 0xAA);
    unsigned char *block = memory.data() + 32;
    Decode(text.c_str(), block);
    EXPECT_EQ(block[1023], 0);
    for (std::size_t i = 0; i < 32; ++i) {
      EXPECT_EQ(memory[i], 0xAA);
      EXPECT_EQ(memory[32 + DECODE_BLOCK_SIZE + i], 0xAA);
    }

    // The kept bytes are the first 1023 of the whole decoding, which the
    // first 1364 characters give on their own.
    unsigned char head[DECODE_BLOCK_SIZE];
    Decode(text.substr(0, 1364).c_str(), head);
    EXPECT_EQ(std::memcmp(block, head, 1023), 0);
  }
}

TEST(Decode, NullTextGivesAnEmptyBlock) {
  unsigned char block[DECODE_BLOCK_SIZE];
  block[0] = 'x';
  Decode(nullptr, block);
  EXPECT_EQ(block[0], 0);
  EXPECT_EQ(GetDecodedLength(nullptr), 0u);
}

TEST(Decode, DecodedLengthCountsAPartialLastGroup) {
  const std::pair<const char *, std::size_t> cases[] = {
      {"", 0}, {"Q", 0}, {"QQ", 1}, {"QUI", 2}, {"QUJD", 3}, {"QUJDR", 3}, {"QUJDRA", 4},
  };
  for (const auto &[text, length] : cases) {
    EXPECT_EQ(GetDecodedLength(text), length) << text;
  }
}

}  // namespace
