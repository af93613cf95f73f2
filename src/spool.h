// Raster spooling: every page of the raster as a 1-bit bitmap in a private
// spool file, and the page list that the job loop reads them back by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <cups/array.h>

#include "druv/core.h"
#include "druv/raii.h"
#include "libloader.h"
#include "pdev.h"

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
  // The page's own label size in points, where it is not the job's (a page
  // override's); 0 for the job's.
  float paper_width;
  float paper_length;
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

// A zero-filled block of `size` bytes (at least one), null when there is no
// memory: a page's rows and bitmap, and a page read back from the spool.
using Buffer = std::unique_ptr<unsigned char[], FreeDeleter>;
Buffer ZeroBuffer(std::size_t size);
