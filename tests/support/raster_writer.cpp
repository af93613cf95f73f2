/*
 * Builds CUPS raster pages in memory and writes them as a raster stream. The header comes first,
 * because its line length and height size the pixel buffer; a list of such pages then goes to a
 * descriptor or, through a temporary file, into a string. The descriptor form reports a failed
 * write as false, and the string form turns that into an exception.
 */
#include "raster_writer.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace druvtest {

cups_page_header2_t MakeHeader(unsigned width, unsigned height, unsigned bits, unsigned xdpi,
                               unsigned ydpi, unsigned page_width_pt, unsigned page_length_pt) {
  cups_page_header2_t h;
  std::memset(&h, 0, sizeof h);
  std::strcpy(h.MediaClass, "PwgRaster");
  h.HWResolution[0] = xdpi;
  h.HWResolution[1] = ydpi;
  // Points are pixels * 72 / dpi, rounded down: 812 pixels at 203 dpi give 58464 / 203 = 288. A
  // resolution of 0 gives 0 points instead of a division by zero.
  h.PageSize[0] = page_width_pt ? page_width_pt : (xdpi ? width * 72 / xdpi : 0);
  h.PageSize[1] = page_length_pt ? page_length_pt : (ydpi ? height * 72 / ydpi : 0);
  h.ImagingBoundingBox[2] = h.PageSize[0];
  h.ImagingBoundingBox[3] = h.PageSize[1];
  h.NumCopies = 1;
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.cupsBitsPerColor = bits;
  h.cupsBitsPerPixel = bits;
  // Rounds up to whole bytes: 812 one-bit pixels take (812 + 7) / 8 = 102 bytes.
  h.cupsBytesPerLine = (width * bits + 7) / 8;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = CUPS_CSPACE_K;
  h.cupsNumColors = 1;
  return h;
}

RasterPage MakePage(const cups_page_header2_t &header, std::uint8_t fill) {
  RasterPage page;
  page.header = header;
  page.data.assign(static_cast<std::size_t>(header.cupsBytesPerLine) * header.cupsHeight, fill);
  return page;
}

bool WriteRaster(int fd, const std::vector<RasterPage> &pages, cups_mode_t mode) {
  cups_raster_t *ras = cupsRasterOpen(fd, mode);
  if (!ras) {
    return false;
  }
  bool ok = true;
  for (const RasterPage &page : pages) {
    // The library takes a non-const header pointer, so it is handed a copy of the const page's
    // header.
    cups_page_header2_t h = page.header;
    if (!cupsRasterWriteHeader2(ras, &h)) {
      ok = false;
      break;
    }
    // A page without data puts just its header into the stream.
    if (!page.data.empty()) {
      // The writer needs whole rows; a short data vector is padded with zeros.
      std::vector<std::uint8_t> data = page.data;
      // A vector that is too long is cut to the same size.
      data.resize(static_cast<std::size_t>(h.cupsBytesPerLine) * h.cupsHeight, 0);
      if (cupsRasterWritePixels(ras, data.data(), static_cast<unsigned>(data.size())) !=
          data.size()) {
        ok = false;
        break;
      }
    }
  }
  cupsRasterClose(ras);
  return ok;
}

std::string RasterBytes(const std::vector<RasterPage> &pages, cups_mode_t mode) {
  FILE *tmp = std::tmpfile();
  if (!tmp) {
    throw std::runtime_error("tmpfile failed");
  }
  int fd = fileno(tmp);
  if (!WriteRaster(fd, pages, mode)) {
    std::fclose(tmp);
    throw std::runtime_error("raster write failed");
  }
  std::string bytes;
  // Writing left the file offset at the end, so it has to go back to 0 before the read loop finds
  // anything.
  if (lseek(fd, 0, SEEK_SET) == 0) {
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    }
  }
  std::fclose(tmp);
  return bytes;
}

}  // namespace druvtest
