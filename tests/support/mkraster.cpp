// druv-mkraster: writes a CUPS raster file of test pages.
//   druv-mkraster OUT [--pages N] [--width PX] [--height PX] [--bits 1|8]
//                     [--dpi D] [--copies N] [--collate] [--pattern NAME]
// Patterns: gradient (default), stripes, blank, black.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "raster_writer.h"

namespace {

// Works out an ink level for each pixel first and then stores it at the page's depth, so every
// pattern works at both depths. A name that matches no branch leaves the ink at 0, which is how
// "blank" works.
void Fill(druvtest::RasterPage &page, const std::string &pattern, unsigned page_no) {
  const cups_page_header2_t &h = page.header;
  for (unsigned y = 0; y < h.cupsHeight; ++y) {
    // The row number is widened to size_t before the multiplication, so the offset into a large
    // page is not computed in unsigned int.
    std::uint8_t *row = page.data.data() + static_cast<std::size_t>(y) * h.cupsBytesPerLine;
    for (unsigned x = 0; x < h.cupsWidth; ++x) {
      // Ink level 0..255 (K colour space: high is ink).
      unsigned ink = 0;
      if (pattern == "gradient") {
        // Integer scaling that reaches full ink in the last column: at width 812, x = 811 gives
        // 811 * 255 / 811 = 255. A page one pixel wide would divide by zero, hence the test.
        ink = h.cupsWidth > 1 ? x * 255 / (h.cupsWidth - 1) : 0;
      } else if (pattern == "stripes") {
        // The pattern is a checkerboard of 8 x 8 pixel squares, and page_no swaps its two levels
        // from page to page. Pixel (8, 0) gives 1 + 0 + 0 on page 0, odd, so full ink; on page 1
        // the sum is 2 and the pixel is blank.
        ink = ((x / 8 + y / 8 + page_no) % 2) ? 255 : 0;
      } else if (pattern == "black") {
        ink = 255;
      }
      if (h.cupsBitsPerPixel == 8) {
        row[x] = static_cast<std::uint8_t>(ink);
      } else if (ink >= 128) {
        // The leftmost pixel is the high bit: x = 10 sets 0x80 >> 2 = 0x20 in byte 1. Bits are set
        // but not cleared, so the page must start out zeroed, as MakePage leaves it by default.
        row[x / 8] = static_cast<std::uint8_t>(row[x / 8] | (0x80 >> (x % 8)));
      }
    }
  }
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s OUT [--pages N] [--width PX] [--height PX] [--bits 1|8] "
                 "[--dpi D] [--copies N] [--collate] [--pattern NAME]\n",
                 argv[0]);
    return 2;
  }
  unsigned pages = 1, width = 812, height = 1218, bits = 8, dpi = 203, copies = 1;
  bool collate = false;
  std::string pattern = "gradient";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    // Moves the loop's own i past the value, so the loop does not take the value for an option.
    auto next = [&]() -> const char * {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--pages") {
      pages = static_cast<unsigned>(std::atoi(next()));
    } else if (a == "--width") {
      width = static_cast<unsigned>(std::atoi(next()));
    } else if (a == "--height") {
      height = static_cast<unsigned>(std::atoi(next()));
    } else if (a == "--bits") {
      bits = static_cast<unsigned>(std::atoi(next()));
    } else if (a == "--dpi") {
      dpi = static_cast<unsigned>(std::atoi(next()));
    } else if (a == "--copies") {
      copies = static_cast<unsigned>(std::atoi(next()));
    } else if (a == "--collate") {
      collate = true;
    } else if (a == "--pattern") {
      pattern = next();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  int fd = std::strcmp(argv[1], "-") == 0 ? 1 : open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    std::perror(argv[1]);
    return 1;
  }
  // Pages are written one at a time so large jobs stay small in memory.
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
  if (!ras) {
    return 1;
  }
  for (unsigned p = 0; p < pages; ++p) {
    druvtest::RasterPage page =
        druvtest::MakePage(druvtest::MakeHeader(width, height, bits, dpi, dpi));
    // These fields play no part in the size of the pixel data, so they can change after MakePage
    // has allocated it.
    page.header.NumCopies = copies;
    page.header.Collate = collate ? CUPS_TRUE : CUPS_FALSE;
    Fill(page, pattern, p);
    if (!cupsRasterWriteHeader2(ras, &page.header) ||
        cupsRasterWritePixels(ras, page.data.data(), static_cast<unsigned>(page.data.size())) !=
            page.data.size()) {
      std::fprintf(stderr, "write failed\n");
      cupsRasterClose(ras);
      return 1;
    }
  }
  cupsRasterClose(ras);
  // cupsRasterClose leaves the descriptor open, so a file opened above is closed here; standard
  // output is left alone.
  if (fd != 1) {
    close(fd);
  }
  return 0;
}
