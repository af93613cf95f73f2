// Microbenchmarks of the three row conversions, each fast version beside its
// plain per-pixel loop, on 4-inch rows at 203, 300 and 600 dpi.  Bytes per
// second count the raster row's bytes: 8-bit samples for modes 1 and 2, the
// 1-bit row for mode 0.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "convert-private.h"

namespace {

// Matrix rows repeat every 16 bitmap rows; 32 rows use each twice.
constexpr int kBitmapRows = 32;

// A grey ramp with a little noise, as a photo or a shaded label gives it: the
// plain loop's branch is then as hard to predict as in real jobs.
std::vector<unsigned char> Samples(std::size_t count) {
  std::vector<unsigned char> row(count);
  unsigned noise = 12345;
  for (std::size_t i = 0; i < count; ++i) {
    noise = noise * 1103515245u + 12345u;
    const unsigned ramp = static_cast<unsigned>(i * 255 / (count > 1 ? count - 1 : 1));
    row[i] = static_cast<unsigned char>((ramp + ((noise >> 16) & 31)) & 0xFF);
  }
  return row;
}

struct Row {
  int samples;
  int bytes_per_row;
  std::vector<unsigned char> row;
  std::vector<unsigned char> bitmap;

  explicit Row(const benchmark::State &state)
      : samples(static_cast<int>(state.range(0))),
        bytes_per_row((samples + 7) / 8),
        row(Samples(static_cast<std::size_t>(samples))),
        bitmap(static_cast<std::size_t>(bytes_per_row) * kBitmapRows) {}
};

// ---- Mode 1: threshold step and the 8 x 8 matrix ---------------------------

void BM_Threshold_Plain(benchmark::State &state) {
  Row r(state);
  std::vector<unsigned char> scratch(r.row.size());
  int bitmap_row = 0;
  for (auto _ : state) {
    // The threshold step writes the row; a fresh copy keeps the data alike.
    std::memcpy(scratch.data(), r.row.data(), scratch.size());
    ThresholdPlain(scratch.data(), scratch.size());
    SetData1bppPlain(scratch.data(), r.bitmap.data(), r.samples, r.bytes_per_row, bitmap_row);
    bitmap_row = (bitmap_row + 1) % kBitmapRows;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * r.samples);
}

void BM_Threshold_Fast(benchmark::State &state) {
  Row r(state);
  int bitmap_row = 0;
  for (auto _ : state) {
    SetData1bppThreshold(r.row.data(), r.bitmap.data(), r.row.size(), r.samples, r.bytes_per_row,
                         bitmap_row);
    bitmap_row = (bitmap_row + 1) % kBitmapRows;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * r.samples);
}

// The public matrix conversion alone, as SetData1bpp is called.
void BM_Matrix8_Plain(benchmark::State &state) {
  Row r(state);
  int bitmap_row = 0;
  for (auto _ : state) {
    SetData1bppPlain(r.row.data(), r.bitmap.data(), r.samples, r.bytes_per_row, bitmap_row);
    bitmap_row = (bitmap_row + 1) % kBitmapRows;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * r.samples);
}

void BM_Matrix8_Fast(benchmark::State &state) {
  Row r(state);
  int bitmap_row = 0;
  for (auto _ : state) {
    SetData1bpp(r.row.data(), r.bitmap.data(), r.samples, r.bytes_per_row, bitmap_row);
    bitmap_row = (bitmap_row + 1) % kBitmapRows;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * r.samples);
}

// ---- Mode 2: halftone with the 16 x 16 matrix ------------------------------

void BM_Halftone_Plain(benchmark::State &state) {
  Row r(state);
  int bitmap_row = 0;
  for (auto _ : state) {
    SetData1bppExPlain(r.row.data(), r.bitmap.data(), r.samples, r.bytes_per_row, bitmap_row);
    bitmap_row = (bitmap_row + 1) % kBitmapRows;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * r.samples);
}

void BM_Halftone_Fast(benchmark::State &state) {
  Row r(state);
  int bitmap_row = 0;
  for (auto _ : state) {
    SetData1bppEx(r.row.data(), r.bitmap.data(), r.samples, r.bytes_per_row, bitmap_row);
    bitmap_row = (bitmap_row + 1) % kBitmapRows;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * r.samples);
}

// ---- Mode 0: 1-bit row copied, inverted ------------------------------------

// The plain way: copy the row, then a second pass inverts it byte by byte.
void BM_CopyInvert_Plain(benchmark::State &state) {
  Row r(state);
  const std::size_t bytes = static_cast<std::size_t>(r.bytes_per_row);
  int bitmap_row = 0;
  for (auto _ : state) {
    unsigned char *out = r.bitmap.data() + bytes * static_cast<std::size_t>(bitmap_row);
    std::memcpy(out, r.row.data(), bytes);
    benchmark::ClobberMemory();
    for (std::size_t i = 0; i < bytes; ++i) {
      out[i] = static_cast<unsigned char>(~out[i]);
    }
    bitmap_row = (bitmap_row + 1) % kBitmapRows;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * r.bytes_per_row);
}

void BM_CopyInvert_Fast(benchmark::State &state) {
  Row r(state);
  const std::size_t bytes = static_cast<std::size_t>(r.bytes_per_row);
  int bitmap_row = 0;
  for (auto _ : state) {
    CopyInverted(r.row.data(), r.bitmap.data() + bytes * static_cast<std::size_t>(bitmap_row),
                 bytes);
    bitmap_row = (bitmap_row + 1) % kBitmapRows;
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * r.bytes_per_row);
}

// 4 inches at 203, 300 and 600 dpi.
#define DRUV_ROWS Arg(832)->Arg(1248)->Arg(2496)

BENCHMARK(BM_Threshold_Plain)->DRUV_ROWS;
BENCHMARK(BM_Threshold_Fast)->DRUV_ROWS;
BENCHMARK(BM_Matrix8_Plain)->DRUV_ROWS;
BENCHMARK(BM_Matrix8_Fast)->DRUV_ROWS;
BENCHMARK(BM_Halftone_Plain)->DRUV_ROWS;
BENCHMARK(BM_Halftone_Fast)->DRUV_ROWS;
BENCHMARK(BM_CopyInvert_Plain)->DRUV_ROWS;
BENCHMARK(BM_CopyInvert_Fast)->DRUV_ROWS;

}  // namespace

BENCHMARK_MAIN();
