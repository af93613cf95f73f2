// The filter's job pipeline: entry and job loop, driver instance, raster
// spooling, bitmap conversion and the printer output channel.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <cups/array.h>
#include <cups/cups.h>
#include <cups/ppd.h>

#include "devmode.h"
#include "druv/core.h"
#include "libloader.h"
#include "output.h"
#include "pdev.h"

// ---- Driver instance -----------------------------------------------------

PDEV *DrvEnable(char **argv);
void DrvDisable(PDEV *pdev);

// ---- Raster spooling -----------------------------------------------------

struct DocData {
  char path[1024];
  FILE *fp;
  cups_array_t *pages;
};

// No label printer head comes near this; a page bitmap beyond it is a
// crafted or broken header, not a label.
inline constexpr std::size_t kMaxPageBitmapBytes = std::size_t{256} << 20;

// The record keeps page and copy counts in 16 bits.
inline constexpr std::uint32_t kMaxCount = druv::kMaxPages;

struct PAGEINFO {
  std::int32_t width;
  std::int32_t height;
  std::int64_t offset;
  std::uint64_t length;
};

// 0 when every page was spooled; 1 when the raster could not be read or
// spooled; kSpoolRefused when the job cannot print as asked (a depth its
// conversion does not take, a spool past its bound), the reason logged.
// The spool's name is removed as soon as its handles are open: `path` is
// empty on return and `fp` is the only way to the data.
int ParseDocData(PDEV *pdev, int fd, DocData *doc);
inline constexpr int kSpoolRefused = 2;
void FreeDocData(DocData *doc);
// Frees the page records and the list that holds them, through the family
// that made the list; `pages` is null after.
void FreePageList(const CupsLibrary &cups, DocData *doc);

// ---- Bitmap conversion ---------------------------------------------------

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

// ---- Entry and job loop --------------------------------------------------

// Writes the whole DRUV job for a spooled document, with a "PAGE: N C" log
// line (level kLogPage) after each label sent; returns the exit status.
int SendJob(PDEV *pdev, DocData *doc);

// The job after start-up: spools the raster read from fd, then sends the
// job when every page could be read, else logs why not and sends nothing.
// The spool is released on every path.  Returns the exit status.
int RunJob(PDEV *pdev, int fd);

// The filter's main program.
int rastertodruv_main(int argc, char **argv);
