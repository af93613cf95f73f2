// A small CUPS raster writer for tests, samples, benchmarks and fuzz seeds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <cups/raster.h>

namespace druvtest {

struct RasterPage {
  cups_page_header2_t header{};
  // cupsBytesPerLine * cupsHeight bytes, top row first.
  std::vector<std::uint8_t> data;
};

// A K-colour-space page of width x height pixels at bits (1 or 8) per pixel.
// PageSize is derived from the pixel size and resolution unless given.
cups_page_header2_t MakeHeader(unsigned width, unsigned height, unsigned bits, unsigned xdpi,
                               unsigned ydpi, unsigned page_width_pt = 0,
                               unsigned page_length_pt = 0);

// A page whose pixel data is filled with one byte value.
RasterPage MakePage(const cups_page_header2_t &header, std::uint8_t fill = 0);

// Writes the pages as a raster stream to fd; false on any write failure.
bool WriteRaster(int fd, const std::vector<RasterPage> &pages,
                 cups_mode_t mode = CUPS_RASTER_WRITE);

// The raster stream as bytes, written through a pipe-less temporary file.
std::string RasterBytes(const std::vector<RasterPage> &pages, cups_mode_t mode = CUPS_RASTER_WRITE);

}  // namespace druvtest
