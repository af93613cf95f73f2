// Decoding of the user command texts (Base64 with a forgiving alphabet).
#pragma once

#include <cstddef>

extern const char g_alphabet[65];

// Size of a decoded block, terminator included: at most DECODE_BLOCK_SIZE - 1
// decoded bytes are kept.
inline constexpr std::size_t DECODE_BLOCK_SIZE = 1024;

// Writes the bytes of text, then a zero byte, into block (DECODE_BLOCK_SIZE
// bytes).  Bytes past the block's room are dropped.  A null text gives an
// empty block.
void Decode(const char *text, unsigned char *block);

// Number of bytes the whole of text decodes to, whether or not a block has
// room for them: lets a caller tell that a text will be shortened.
std::size_t GetDecodedLength(const char *text);
