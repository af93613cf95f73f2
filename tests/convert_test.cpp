// The fast bitmap conversions give the same bytes as the plain per-pixel
// loops, for every width, matrix row, alignment and pre-existing bitmap.
#include "convert-private.h"

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<unsigned char>;
using Convert = void (*)(const unsigned char *, unsigned char *, int, int, int);

// Widths 1 to 64 cover every head and tail of the 8-, 16- and 64-sample
// steps; the large ones are real label rows and odd sizes past them.
std::vector<int> Widths() {
  std::vector<int> widths;
  for (int w = 1; w <= 64; ++w) {
    widths.push_back(w);
  }
  for (int w : {127, 128, 129, 832, 1001, 1248, 2496}) {
    widths.push_back(w);
  }
  return widths;
}

// Samples that hit the comparisons' edges: every matrix entry, one either
// side of it, the threshold cut, and plain noise.
Bytes RandomSamples(std::mt19937 &rng, std::size_t count) {
  Bytes samples(count);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> entry(0, 255);
  std::uniform_int_distribution<int> delta(-1, 1);
  for (unsigned char &s : samples) {
    switch (kind(rng)) {
      case 0: {
        const int t =
            entry(rng) < 64 ? dither_table_8[entry(rng) % 64] : dither_table_16[entry(rng)];
        s = static_cast<unsigned char>(std::clamp(t + delta(rng), 0, 255));
        break;
      }
      case 1:
        s = static_cast<unsigned char>(128 + delta(rng));
        break;
      default:
        s = static_cast<unsigned char>(byte(rng));
        break;
    }
  }
  return samples;
}

// A bitmap with random content, a spare byte at the end of each row and a
// row after the one converted, so stray writes show.
Bytes RandomBitmap(std::mt19937 &rng, std::size_t bytes) {
  Bytes bitmap(bytes);
  std::uniform_int_distribution<int> byte(0, 255);
  for (unsigned char &b : bitmap) {
    // Sparse, so that most bits the conversion sets are visible.
    b = static_cast<unsigned char>(byte(rng) & byte(rng) & byte(rng));
  }
  return bitmap;
}

struct Pair {
  const char *name;
  Convert fast;
  Convert plain;
};

TEST(FastConversion, MatchesPlainAtEveryWidthAndMatrixRow) {
  const Pair pairs[] = {{"SetData1bpp", SetData1bpp, SetData1bppPlain},
                        {"SetData1bppEx", SetData1bppEx, SetData1bppExPlain}};
  std::mt19937 rng(20240601);
  for (const Pair &p : pairs) {
    for (int width : Widths()) {
      const int r_bytes = (width + 7) / 8 + 1;
      for (int bitmap_row = 0; bitmap_row < 32; ++bitmap_row) {
        // The row holds exactly `width` samples: reading past it is a fault
        // the sanitizer build reports.  An odd start tests unaligned loads.
        const std::size_t shift = static_cast<std::size_t>(bitmap_row % 3);
        const Bytes storage = RandomSamples(rng, static_cast<std::size_t>(width) + shift);
        const unsigned char *samples = storage.data() + shift;
        const Bytes before =
            RandomBitmap(rng, static_cast<std::size_t>(r_bytes) * (bitmap_row + 2));
        Bytes fast = before;
        Bytes plain = before;
        p.fast(samples, fast.data(), width, r_bytes, bitmap_row);
        p.plain(samples, plain.data(), width, r_bytes, bitmap_row);
        ASSERT_EQ(fast, plain) << p.name << " width " << width << " row " << bitmap_row;
      }
    }
  }
}

// A sample of 0 asks for no ink: every bit set (no dot) in both matrices,
// at every matrix row, through every step of the fast path, the halftone's
// entries of 0 included.
TEST(FastConversion, SamplesOfZeroNeverPrintADot) {
  for (const Pair &p : {Pair{"SetData1bpp", SetData1bpp, SetData1bppPlain},
                        Pair{"SetData1bppEx", SetData1bppEx, SetData1bppExPlain}}) {
    for (int width : Widths()) {
      const int r_bytes = (width + 7) / 8;
      const Bytes zeros(static_cast<std::size_t>(width), 0);
      Bytes expected(static_cast<std::size_t>(r_bytes), 0xFF);
      if (width % 8) {
        expected.back() = static_cast<unsigned char>(0xFF << (8 - width % 8));
      }
      for (int bitmap_row = 0; bitmap_row < 16; ++bitmap_row) {
        for (Convert convert : {p.fast, p.plain}) {
          Bytes bitmap(static_cast<std::size_t>(r_bytes) * (bitmap_row + 1), 0);
          convert(zeros.data(), bitmap.data(), width, r_bytes, bitmap_row);
          const Bytes row(bitmap.end() - r_bytes, bitmap.end());
          ASSERT_EQ(row, expected) << p.name << " width " << width << " row " << bitmap_row;
        }
      }
    }
  }
}

TEST(FastConversion, NoSamplesChangeNothing) {
  const Bytes samples(16, 0);
  for (Convert fast : {SetData1bpp, SetData1bppEx}) {
    for (int count : {0, -1, -100}) {
      Bytes bitmap(4, 0x5A);
      fast(samples.data(), bitmap.data(), count, 2, 1);
      EXPECT_EQ(bitmap, Bytes(4, 0x5A)) << count;
      SetData1bppThreshold(samples.data(), bitmap.data(), 16, count, 2, 1);
      EXPECT_EQ(bitmap, Bytes(4, 0x5A)) << count;
    }
  }
}

// Mode 1 fused: the threshold step on the first samples, then the matrix,
// against the two plain steps on a copy of the row; the cut falls anywhere,
// also inside a byte and past the converted samples.
TEST(FastConversion, FusedThresholdMatchesThresholdThenMatrix) {
  std::mt19937 rng(7);
  for (int width : Widths()) {
    const int r_bytes = (width + 7) / 8;
    for (int bitmap_row = 0; bitmap_row < 32; ++bitmap_row) {
      const std::size_t w = static_cast<std::size_t>(width);
      for (std::size_t cut : {std::size_t{0}, w > 7 ? w - 7 : 0, w > 1 ? w - 1 : 0, w, w + 5}) {
        const Bytes samples = RandomSamples(rng, w);
        const Bytes before =
            RandomBitmap(rng, static_cast<std::size_t>(r_bytes) * (bitmap_row + 1));
        Bytes fused = before;
        SetData1bppThreshold(samples.data(), fused.data(), cut, width, r_bytes, bitmap_row);
        Bytes cut_row = samples;
        ThresholdPlain(cut_row.data(), std::min(cut, w));
        Bytes plain = before;
        SetData1bppPlain(cut_row.data(), plain.data(), width, r_bytes, bitmap_row);
        ASSERT_EQ(fused, plain) << "width " << width << " row " << bitmap_row << " cut " << cut;
      }
    }
  }
}

TEST(FastConversion, CopyInvertedInvertsEveryByteAndNoMore) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int length : Widths()) {
    for (std::size_t shift : {0, 1, 3}) {
      const std::size_t n = static_cast<std::size_t>(length);
      Bytes src(n + shift);
      for (unsigned char &b : src) {
        b = static_cast<unsigned char>(byte(rng));
      }
      Bytes dst(n + 2 * shift + 1, 0xA5);
      CopyInverted(src.data() + shift, dst.data() + shift, n);
      Bytes expected(n + 2 * shift + 1, 0xA5);
      for (std::size_t i = 0; i < n; ++i) {
        expected[shift + i] = static_cast<unsigned char>(~src[shift + i]);
      }
      ASSERT_EQ(dst, expected) << "length " << length << " shift " << shift;
    }
  }
}

}  // namespace
