// The fault: PAPPL 1.3.1's printing defaults page lists every vendor
// setting of the driver in its own unit, so the lengths (the gap or mark
// height and offset, the vertical adjustment) are shown and taken there in
// 1/100 mm only.
//
// The fix: the Label page (web/label-page.h) has them in millimetres, and
// PAPPL's page does without them: the program's own
// papplPrinterGetDriverData leaves them out of the vendor settings while
// this thread serves that page (pappl13/web-pages.h).  Its form then sends
// none of them, and PAPPL keeps a vendor default the form does not send.
//
// The test: SizesTest.SettingsTakeLengthsAndSayWhatFits (the defaults page
// shows no length, and its form keeps them).
//
// Upstream: no upstream fix known.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include "pappl13/web-pages.h"
#include "web/label-page.h"

extern "C" pappl_pr_driver_data_t *papplPrinterGetDriverData(pappl_printer_t *printer,
                                                             pappl_pr_driver_data_t *data) {
  using GetFunction = pappl_pr_driver_data_t *(*)(pappl_printer_t *, pappl_pr_driver_data_t *);
  static const auto real =
      reinterpret_cast<GetFunction>(dlsym(RTLD_NEXT, "papplPrinterGetDriverData"));
  pappl_pr_driver_data_t *got = real(printer, data);
  if (!got || !druvapp::ServingPapplDefaultsPage()) {
    return got;
  }
  int kept = 0;
  for (int i = 0; i < data->num_vendor; ++i) {
    if (!druvapp::IsLabelPageLength(data->vendor[i])) {
      data->vendor[kept++] = data->vendor[i];
    }
  }
  data->num_vendor = kept;
  return got;
}
