// A job's print options as the app means them.  Two faults in one file: both
// are mended in the program's own papplJobCreatePrintOptions, which stands
// in front of the library's (PAPPL's PNG and JPEG filters, its job start
// and the app's own calls reach it through the PLT).
//
// The fault (orientation): PAPPL 1.3.1 gives a picture job the printer's
// orientation-requested-default (portrait) when the job names none, and its
// image filter turns a picture only for IPP_ORIENT_NONE: a 4:1 PNG on a
// 4 x 6 label used a quarter of it, where a PDF page is turned to fit.
// The fix: a PNG or JPEG job that does not ask for an orientation gets
// IPP_ORIENT_NONE, so the picture is turned where the label is tall and the
// picture wide; an orientation-requested in the job still wins.
// The test: ServerTest.AWidePictureIsTurnedToFitTheLabel fails without it.
// Upstream: no upstream fix known.
//
// The fault (monochrome): PAPPL 1.3 makes auto-monochrome monochrome (the
// dither).
// The fix: for labels the app's automatic choice is the threshold, as
// bi-level (see printers/drivers.cpp for why it is the default).
// The test: IdentityThroughServer.PwgRasterJobGivesTheFiltersBytes fails
// without it.
// Upstream: no upstream fix known.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include <cstring>

extern "C" pappl_pr_options_t *papplJobCreatePrintOptions(pappl_job_t *job, unsigned num_pages,
                                                          bool color) {
  using Function = pappl_pr_options_t *(*)(pappl_job_t *, unsigned, bool);
  static const auto real =
      reinterpret_cast<Function>(dlsym(RTLD_NEXT, "papplJobCreatePrintOptions"));
  pappl_pr_options_t *options = real(job, num_pages, color);
  const char *format = job ? papplJobGetFormat(job) : nullptr;
  if (options && format &&
      (std::strcmp(format, "image/png") == 0 || std::strcmp(format, "image/jpeg") == 0) &&
      !papplJobGetAttribute(job, "orientation-requested")) {
    options->orientation_requested = IPP_ORIENT_NONE;
  }
  if (options && job) {
    ipp_attribute_t *mode = papplJobGetAttribute(job, "print-color-mode");
    const char *asked = mode ? ippGetString(mode, 0, nullptr) : nullptr;
    bool automatic = asked && std::strcmp(asked, "auto-monochrome") == 0;
    if (!asked) {
      pappl_pr_driver_data_t data;
      papplPrinterGetDriverData(papplJobGetPrinter(job), &data);
      automatic = data.color_default == PAPPL_COLOR_MODE_AUTO_MONOCHROME;
    }
    if (automatic) {
      options->print_color_mode = PAPPL_COLOR_MODE_BI_LEVEL;
    }
  }
  return options;
}
