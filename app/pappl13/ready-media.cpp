// The fault: PAPPL 1.3.1 reports as ready media one size per media source,
// and the app's printers have one roll: a printer had no way to offer
// clients (a phone's print dialogue) the sizes at hand beside the loaded
// label.
//
// The fix: the program's own papplPrinterSetReadyMedia, which every way
// PAPPL sets the loaded label passes through (Set-Printer-Attributes, its
// media page): the sizes at hand follow the loaded label as further ready
// media of that roll (printers/saved-sizes.h).
//
// The test: SizesTest.APhoneSeesTheLoadedLabelAndTheSizesAtHandAcrossARestart.
//
// Upstream: no upstream fix known.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include <vector>

#include "printers/saved-sizes.h"

extern "C" bool papplPrinterSetReadyMedia(pappl_printer_t *printer, int num_ready,
                                          pappl_media_col_t *ready) {
  using SetFunction = bool (*)(pappl_printer_t *, int, pappl_media_col_t *);
  static const auto real =
      reinterpret_cast<SetFunction>(dlsym(RTLD_NEXT, "papplPrinterSetReadyMedia"));
  if (!printer || !ready || num_ready <= 0) {
    return real(printer, num_ready, ready);
  }
  std::vector<pappl_media_col_t> all = druvapp::ReadyWithSizesAtHand(printer, num_ready, ready);
  return real(printer, static_cast<int>(all.size()), all.data());
}
