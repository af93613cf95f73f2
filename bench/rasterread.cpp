// druv-rasterread [FILE]: reads a CUPS raster (FILE or standard input) page
// by page and row by row through libcups, as the filter does, and does
// nothing with the rows: the cost any filter on that API starts from.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include <cups/raster.h>

int main(int argc, char **argv) {
  int fd = 0;
  if (argc > 1) {
    fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      std::perror(argv[1]);
      return 1;
    }
  }
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_READ);
  if (!ras) {
    std::fputs("not a raster stream\n", stderr);
    return 1;
  }
  cups_page_header2_t header;
  std::vector<unsigned char> row;
  unsigned pages = 0;
  unsigned long long sum = 0;
  while (cupsRasterReadHeader2(ras, &header)) {
    row.resize(header.cupsBytesPerLine);
    for (unsigned y = 0; y < header.cupsHeight; ++y) {
      if (cupsRasterReadPixels(ras, row.data(), header.cupsBytesPerLine) == 0) {
        std::fputs("short page\n", stderr);
        cupsRasterClose(ras);
        return 1;
      }
    }
    // Touch the data once a page so the reading cannot be skipped.
    sum += row.empty() ? 0 : row[0];
    ++pages;
  }
  cupsRasterClose(ras);
  std::printf("%u pages (%llu)\n", pages, sum);
  return 0;
}
