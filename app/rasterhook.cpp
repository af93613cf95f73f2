// PAPPL 1.3 reads a client's raster itself and, for a 1-bit page, hands the
// driver its own 8-bit header with the client's 1-bit lines.  The program
// therefore notes every page header as libcups reads it, for the driver's
// start of page in the same thread (see clientraster.h).
#include <dlfcn.h>

#include "clientraster.h"

extern "C" unsigned cupsRasterReadHeader2(cups_raster_t *r, cups_page_header2_t *h) {
  using ReadFunction = unsigned (*)(cups_raster_t *, cups_page_header2_t *);
  static const auto real =
      reinterpret_cast<ReadFunction>(dlsym(RTLD_NEXT, "cupsRasterReadHeader2"));
  const unsigned ok = real(r, h);
  if (ok && h) {
    druvapp::NoteRasterHeader(*h);
  }
  return ok;
}
