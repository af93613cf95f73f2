// Internals of the bitmap conversions, for tests and benchmarks: the plain
// per-pixel loops that the fast conversions must match bit for bit.
#pragma once

#include <cstddef>

#include "convert.h"

// One sample at a time, the matrix column by modulo: the reference.
void MatrixConvertPlain(const DitherTable &table, const unsigned char *row, unsigned char *bitmap,
                        int samples, int bytes_per_row, int bitmap_row);
void SetData1bppPlain(const unsigned char *row, unsigned char *bitmap, int samples,
                      int bytes_per_row, int bitmap_row);
void SetData1bppExPlain(const unsigned char *row, unsigned char *bitmap, int samples,
                        int bytes_per_row, int bitmap_row);

// The threshold step in place: samples above 128 become 255, others 0.
void ThresholdPlain(unsigned char *row, std::size_t samples);
