// Bitmap conversion: raster rows into rows of a 1-bit label bitmap (set bits
// print nothing), with the dither matrices they compare against.  The
// spooling's steps and the printer application's row conversion.
#pragma once

#include <cstddef>
#include <cstdint>

struct DitherTable {
  std::uint16_t width;
  std::uint16_t height;
  const unsigned char *data;
};

extern const unsigned char dither_table_8[64];
extern const unsigned char dither_table_16[256];
extern const DitherTable dither_table;
extern const DitherTable dither_table_new;

void SetData1bpp(const unsigned char *row, unsigned char *bitmap, int samples, int bytes_per_row,
                 int bitmap_row);
void SetData1bppEx(const unsigned char *row, unsigned char *bitmap, int samples, int bytes_per_row,
                   int bitmap_row);

// Mode 1 in one pass, without writing the row: the same bits as the
// threshold step (samples above 128 become 255, others 0) on the first
// `threshold_samples` samples followed by SetData1bpp on `samples` samples.
void SetData1bppThreshold(const unsigned char *row, unsigned char *bitmap,
                          std::size_t threshold_samples, int samples, int bytes_per_row,
                          int bitmap_row);

// Mode 0: dst[i] = ~src[i] for `bytes` bytes (the 1-bit row copied and
// inverted at once, instead of a copy and a second pass over the page).
void CopyInverted(const unsigned char *src, unsigned char *dst, std::size_t bytes);

// Row r of a bitmap from 8-bit samples by ColorOption 1 (the threshold of
// the first `threshold_samples` samples, then SetData1bpp) or 2
// (SetData1bppEx), its bits from column `blank_from` on blank; other
// options write nothing.  The one dispatch of the filter's spooling and the
// printer application's.
void ConvertSampleRow(std::uint16_t color_option, const unsigned char *row,
                      std::size_t threshold_samples, std::size_t samples, unsigned char *bitmap,
                      std::size_t row_bytes, std::size_t r, std::size_t blank_from);

// Sets every bit of a bitmap row of `bytes` bytes from column `from` on.
void BlankFrom(unsigned char *row, std::size_t bytes, std::size_t from);
