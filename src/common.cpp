#include "druv/common.h"

#include <cstdint>
#include <cstring>

namespace {

// Value of every byte value: its alphabet position, -1 for any other byte.
// Only the low six bits are used, so a byte outside the alphabet counts 63
// instead of being refused: saved command texts are never rejected.
struct DecodeTable {
  signed char value[256];
};

DecodeTable BuildDecodeTable() {
  DecodeTable table;
  std::memset(table.value, -1, sizeof table.value);
  for (int position = 0; position < 64; ++position) {
    table.value[static_cast<unsigned char>(g_alphabet[position])] =
        static_cast<signed char>(position);
  }
  return table;
}

std::uint32_t CharValue(char c) {
  static const DecodeTable table = BuildDecodeTable();
  return static_cast<std::uint32_t>(table.value[static_cast<unsigned char>(c)]) & 0x3F;
}

}  // namespace

const char g_alphabet[65] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void Decode(const char *text, unsigned char *block) {
  if (!block) {
    return;
  }
  constexpr std::size_t room = DECODE_BLOCK_SIZE - 1;
  std::size_t written = 0;
  const std::size_t length = text ? std::strlen(text) : 0;

  // Whole groups of four characters give three bytes each.
  std::size_t next = 0;
  for (; length - next >= 4 && written < room; next += 4) {
    const std::uint32_t group = CharValue(text[next]) << 18 | CharValue(text[next + 1]) << 12 |
                                CharValue(text[next + 2]) << 6 | CharValue(text[next + 3]);
    for (int shift = 16; shift >= 0 && written < room; shift -= 8) {
      block[written++] = static_cast<unsigned char>(group >> shift);
    }
  }

  // A last group of k characters: drop the (6k mod 8) bits that do not fill a
  // byte and keep the (6k div 8) bytes above them.
  const std::size_t rest = length - next;
  if (rest > 0 && rest < 4 && written < room) {
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < rest; ++i) {
      group = group << 6 | CharValue(text[next + i]);
    }
    const std::size_t bits = 6 * rest;
    group >>= bits % 8;
    for (std::size_t byte = bits / 8; byte > 0 && written < room; --byte) {
      block[written++] = static_cast<unsigned char>(group >> (8 * (byte - 1)));
    }
  }
  block[written] = 0;
}

std::size_t GetDecodedLength(const char *text) {
  const std::size_t length = text ? std::strlen(text) : 0;
  return length / 4 * 3 + length % 4 * 6 / 8;
}
