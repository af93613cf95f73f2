// Bitmap conversion: raster rows into 1-bit label rows by the fixed
// threshold, the ordered dither matrices or the inverted copy of 1-bit data.
#include "convert.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__) && !defined(DRUV_NO_SIMD)
#include <emmintrin.h>
#endif

#include "convert-private.h"

namespace {

// ---- Row conversion kernels ------------------------------------------------
//
// A bitmap row's columns all compare against one matrix row, whose entry for
// column i is entry i % width.  Widths that divide 16 (both matrices) repeat
// every 16 columns, so the matrix row is laid out once per raster row as 16
// thresholds and the samples are compared 16 (or 8) at a time, with no
// per-sample modulo or branch.  SSE2 does 16 where the compiler targets it;
// everywhere else (and with DRUV_NO_SIMD defined, to test that path on x86)
// a 64-bit word does 8.

// A matrix row as thresholds for columns 0 to 15, twice over, so that a run
// that starts at column 8 reads its 16 entries at once.
struct RowPattern {
  alignas(16) unsigned char t[32];
};

// A sample of 0 asks for no ink and must never print a dot, but no sample
// lies below an entry of 0: such entries compare as 1, which only a sample
// of 0 is below.
void RaiseZeroEntries(unsigned char *thresholds, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    thresholds[i] = std::max<unsigned char>(thresholds[i], 1);
  }
}

// False for a matrix whose width does not divide 16 (none of ours).
bool MakePattern(const DitherTable &table, int bitmap_row, RowPattern *pattern) {
  if (table.width == 0 || 16 % table.width != 0 || table.height == 0) {
    return false;
  }
  const unsigned char *thresholds =
      table.data + static_cast<std::size_t>(bitmap_row % table.height) * table.width;
  // Doubling copies, not a division per entry: this runs once a row.
  std::memcpy(pattern->t, thresholds, table.width);
  RaiseZeroEntries(pattern->t, table.width);
  for (std::size_t filled = table.width; filled < sizeof pattern->t; filled *= 2) {
    std::memcpy(pattern->t + filled, pattern->t, filled);
  }
  return true;
}

// Every column compared against one value.
RowPattern FlatPattern(unsigned char threshold) {
  RowPattern pattern;
  std::memset(pattern.t, threshold, sizeof pattern.t);
  return pattern;
}

// The samples of mode 1 after the threshold step are 0 or 255: 0 lies below
// every entry of dither_table_8 (the least is 4) and 255 below none (the
// greatest is 255), so the bit is set exactly for a sample below 129.
constexpr unsigned char kThresholdPattern = 129;

constexpr std::uint64_t kHighBits = 0x8080808080808080u;
constexpr std::uint64_t kLowBits = 0x7F7F7F7F7F7F7F7Fu;

// Eight bytes with byte j from p[j], whatever the machine's byte order.
std::uint64_t LoadLittle64(const unsigned char *p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

// One bitmap byte for 8 samples: bit 0x80 >> j set when sample j is below
// threshold j.  Per-byte unsigned compare in a 64-bit word: the low seven
// bits are compared by a subtraction that cannot borrow across bytes, the top
// bit decides where it differs.
unsigned char Below8(std::uint64_t samples, std::uint64_t thresholds) {
  const std::uint64_t low_ge = (samples | kHighBits) - (thresholds & kLowBits);
  const std::uint64_t below =
      ((~samples & thresholds) | (~(samples ^ thresholds) & ~low_ge)) & kHighBits;
  // Gathers the top bit of byte j into bit 7 - j of the top byte; the
  // partial products never overlap, so nothing carries.
  return static_cast<unsigned char>(((below >> 7) * 0x8040201008040201u) >> 56);
}

#if defined(__SSE2__) && !defined(DRUV_NO_SIMD)
// Reverses the bit order within each byte: movemask puts column 0 into the
// least significant bit, the bitmap wants it in the most significant.
std::uint64_t ReverseBitsInBytes(std::uint64_t v) {
  v = ((v >> 1) & 0x5555555555555555u) | ((v & 0x5555555555555555u) << 1);
  v = ((v >> 2) & 0x3333333333333333u) | ((v & 0x3333333333333333u) << 2);
  return ((v >> 4) & 0x0F0F0F0F0F0F0F0Fu) | ((v & 0x0F0F0F0F0F0F0F0Fu) << 4);
}

// 16 bits, bit j set when sample j is below threshold j.  SSE2 compares
// signed bytes only; both sides are shifted by 0x80 (the thresholds ahead).
unsigned Below16(const unsigned char *row, __m128i biased_thresholds) {
  const __m128i bias = _mm_set1_epi8(static_cast<char>(0x80));
  const __m128i samples =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)), bias);
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpgt_epi8(biased_thresholds, samples)));
}
#endif

// Sets the bit of each column i in [from, to) of the bitmap row `out` whose
// sample row[i] is below the pattern's entry for i.  Reads no sample outside
// [from, to) and touches no byte outside the columns' own.
void ConvertRange(const unsigned char *row, unsigned char *out, std::size_t from, std::size_t to,
                  const RowPattern &pattern) {
  std::size_t i = from;
  for (; i < to && (i & 7) != 0; ++i) {
    if (row[i] < pattern.t[i & 15]) {
      out[i / 8] = static_cast<unsigned char>(out[i / 8] | (0x80 >> (i & 7)));
    }
  }
  // From here i is a multiple of 8, and stepping by 16 keeps its place in
  // the pattern.
#if defined(__SSE2__) && !defined(DRUV_NO_SIMD)
  const __m128i thresholds =
      _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i *>(pattern.t + (i & 15))),
                    _mm_set1_epi8(static_cast<char>(0x80)));
  for (; i + 64 <= to; i += 64) {
    const std::uint64_t bits = std::uint64_t{Below16(row + i, thresholds)} |
                               std::uint64_t{Below16(row + i + 16, thresholds)} << 16 |
                               std::uint64_t{Below16(row + i + 32, thresholds)} << 32 |
                               std::uint64_t{Below16(row + i + 48, thresholds)} << 48;
    // x86 is little-endian: byte k of the word is bitmap byte i / 8 + k.
    std::uint64_t word;
    std::memcpy(&word, out + i / 8, sizeof word);
    word |= ReverseBitsInBytes(bits);
    std::memcpy(out + i / 8, &word, sizeof word);
  }
  for (; i + 16 <= to; i += 16) {
    const std::uint64_t bits = ReverseBitsInBytes(Below16(row + i, thresholds));
    out[i / 8] = static_cast<unsigned char>(out[i / 8] | (bits & 0xFF));
    out[i / 8 + 1] = static_cast<unsigned char>(out[i / 8 + 1] | (bits >> 8));
  }
#endif
  const std::uint64_t even = LoadLittle64(pattern.t);
  const std::uint64_t odd = LoadLittle64(pattern.t + 8);
  for (; i + 8 <= to; i += 8) {
    const unsigned char bits = Below8(LoadLittle64(row + i), (i & 8) ? odd : even);
    out[i / 8] = static_cast<unsigned char>(out[i / 8] | bits);
  }
  for (; i < to; ++i) {
    if (row[i] < pattern.t[i & 15]) {
      out[i / 8] = static_cast<unsigned char>(out[i / 8] | (0x80 >> (i & 7)));
    }
  }
}

void MatrixConvert(const DitherTable &table, const unsigned char *row, unsigned char *bitmap,
                   int samples, int bytes_per_row, int bitmap_row) {
  if (samples <= 0) {
    return;
  }
  RowPattern pattern;
  if (!MakePattern(table, bitmap_row, &pattern)) {
    MatrixConvertPlain(table, row, bitmap, samples, bytes_per_row, bitmap_row);
    return;
  }
  ConvertRange(row, bitmap + static_cast<std::size_t>(bytes_per_row) * bitmap_row, 0,
               static_cast<std::size_t>(samples), pattern);
}

}  // namespace

// 4 x B(c, r) + 4 of the 8 x 8 Bayer index matrix, capped at 255; row 4
// column 7 holds 252.
const unsigned char dither_table_8[64] = {
    4,   196, 52,  244, 16,  208, 64,  255,  //
    132, 68,  180, 116, 144, 80,  192, 128,  //
    36,  228, 20,  212, 48,  240, 32,  224,  //
    164, 100, 148, 84,  176, 112, 160, 96,   //
    12,  204, 60,  252, 8,   200, 56,  252,  //
    140, 76,  188, 124, 136, 72,  184, 120,  //
    44,  236, 28,  220, 40,  232, 24,  216,  //
    172, 108, 156, 92,  168, 104, 152, 88,   //
};

const unsigned char dither_table_16[256] = {
    0,   0,   169, 245, 235, 188, 37,  0,   0,   0,   170, 246, 237, 189, 38,  0,    //
    0,   97,  131, 197, 159, 122, 91,  63,  0,   100, 132, 199, 161, 123, 87,  59,   //
    210, 106, 69,  46,  18,  82,  138, 176, 214, 110, 72,  48,  20,  78,  135, 172,  //
    220, 144, 22,  3,   0,   53,  205, 249, 224, 148, 25,  7,   0,   50,  201, 249,  //
    229, 182, 31,  2,   0,   0,   167, 243, 233, 186, 35,  0,   0,   0,   163, 239,  //
    154, 116, 96,  67,  0,   105, 129, 195, 157, 119, 92,  64,  0,   102, 125, 191,  //
    13,  86,  143, 181, 219, 115, 77,  44,  16,  83,  139, 177, 215, 111, 73,  41,   //
    0,   58,  209, 249, 228, 152, 30,  11,  0,   55,  206, 249, 225, 149, 27,  8,    //
    0,   0,   171, 247, 238, 190, 39,  0,   0,   0,   168, 244, 234, 187, 36,  0,    //
    0,   99,  133, 200, 162, 124, 89,  60,  0,   98,  130, 196, 158, 120, 90,  62,   //
    213, 109, 71,  49,  21,  79,  136, 174, 212, 107, 70,  45,  17,  80,  137, 175,  //
    222, 146, 24,  6,   0,   51,  202, 249, 221, 145, 23,  4,   0,   52,  203, 249,  //
    232, 184, 34,  0,   0,   0,   164, 240, 231, 183, 32,  1,   0,   0,   165, 241,  //
    156, 118, 93,  65,  0,   103, 126, 193, 155, 117, 95,  66,  0,   104, 128, 194,  //
    15,  84,  141, 178, 216, 112, 75,  42,  14,  85,  142, 180, 218, 113, 76,  43,   //
    0,   56,  207, 249, 226, 150, 28,  9,   0,   57,  208, 249, 227, 151, 29,  10,   //
};

const DitherTable dither_table = {8, 8, dither_table_8};
const DitherTable dither_table_new = {16, 16, dither_table_16};

void SetData1bpp(const unsigned char *row, unsigned char *bitmap, int samples, int bytes_per_row,
                 int bitmap_row) {
  MatrixConvert(dither_table, row, bitmap, samples, bytes_per_row, bitmap_row);
}

void SetData1bppEx(const unsigned char *row, unsigned char *bitmap, int samples, int bytes_per_row,
                   int bitmap_row) {
  MatrixConvert(dither_table_new, row, bitmap, samples, bytes_per_row, bitmap_row);
}

void SetData1bppThreshold(const unsigned char *row, unsigned char *bitmap,
                          std::size_t threshold_samples, int samples, int bytes_per_row,
                          int bitmap_row) {
  if (samples <= 0) {
    return;
  }
  // Samples the threshold step covers compare against its cut; any beyond
  // it (the spare bits of a row's last byte) against the matrix, raw.
  unsigned char *out = bitmap + static_cast<std::size_t>(bytes_per_row) * bitmap_row;
  const std::size_t count = static_cast<std::size_t>(samples);
  const std::size_t cut = std::min(threshold_samples, count);
  RowPattern matrix;
  MakePattern(dither_table, bitmap_row, &matrix);  // 8 wide: always laid out
  ConvertRange(row, out, 0, cut, FlatPattern(kThresholdPattern));
  ConvertRange(row, out, cut, count, matrix);
}

void CopyInverted(const unsigned char *src, unsigned char *dst, std::size_t bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, src + i, sizeof word);
    word = ~word;
    std::memcpy(dst + i, &word, sizeof word);
  }
  for (; i < bytes; ++i) {
    dst[i] = static_cast<unsigned char>(~src[i]);
  }
}

void ConvertSampleRow(std::uint16_t color_option, const unsigned char *row,
                      std::size_t threshold_samples, std::size_t samples, unsigned char *bitmap,
                      std::size_t row_bytes, std::size_t r, std::size_t blank_from) {
  if (color_option == 1) {
    SetData1bppThreshold(row, bitmap, threshold_samples, static_cast<int>(samples),
                         static_cast<int>(row_bytes), static_cast<int>(r));
  } else if (color_option == 2) {
    SetData1bppEx(row, bitmap, static_cast<int>(samples), static_cast<int>(row_bytes),
                  static_cast<int>(r));
  } else {
    return;
  }
  BlankFrom(bitmap + row_bytes * r, row_bytes, blank_from);
}

void BlankFrom(unsigned char *row, std::size_t bytes, std::size_t from) {
  if (from >= bytes * 8) {
    return;
  }
  std::size_t byte = from / 8;
  if (from % 8) {
    row[byte] = static_cast<unsigned char>(row[byte] | (0xFF >> (from % 8)));
    ++byte;
  }
  std::memset(row + byte, 0xFF, bytes - byte);
}

// ---- Plain per-pixel versions (tests and benchmarks) ------------------------

void MatrixConvertPlain(const DitherTable &table, const unsigned char *row, unsigned char *bitmap,
                        int samples, int bytes_per_row, int bitmap_row) {
  if (samples <= 0) {
    return;
  }
  const unsigned char *thresholds =
      table.data + static_cast<std::size_t>(bitmap_row % table.height) * table.width;
  unsigned char *out = bitmap + static_cast<std::size_t>(bytes_per_row) * bitmap_row;
  for (int i = 0; i < samples; ++i) {
    // A sample of 0 asks for no ink: never a dot, whatever the entry.
    if (row[i] < thresholds[i % table.width] || row[i] == 0) {
      out[i / 8] = static_cast<unsigned char>(out[i / 8] | (0x80 >> (i % 8)));
    }
  }
}

void SetData1bppPlain(const unsigned char *row, unsigned char *bitmap, int samples,
                      int bytes_per_row, int bitmap_row) {
  MatrixConvertPlain(dither_table, row, bitmap, samples, bytes_per_row, bitmap_row);
}

void SetData1bppExPlain(const unsigned char *row, unsigned char *bitmap, int samples,
                        int bytes_per_row, int bitmap_row) {
  MatrixConvertPlain(dither_table_new, row, bitmap, samples, bytes_per_row, bitmap_row);
}

void ThresholdPlain(unsigned char *row, std::size_t samples) {
  for (std::size_t i = 0; i < samples; ++i) {
    row[i] = row[i] > 128 ? 255 : 0;
  }
}
