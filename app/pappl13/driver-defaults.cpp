// The fault: PAPPL 1.3.1 stores whatever printer defaults it is given.  The
// app's check at the door (server/requests.h) sees only IPP requests;
// PAPPL's own web forms (the printing defaults page) store theirs with no
// request to check, so a cut interval of 101 went into the printer's
// settings and every later job.
//
// The fix: the program's own papplPrinterSetDriverDefaults, which every way
// PAPPL stores a printer's defaults passes through.  A default the printer
// does not support (the app's rule, DefaultsProblem) is refused, logged and
// kept for the page that asked (RefusedDefault); a stored default speed is
// noted for the answers PAPPL leaves it out of (pappl13/answer-values.h).
//
// The test: SizesTest.SettingsTakeLengthsAndSayWhatFits (the defaults form's
// cut interval of 101 is not stored, and the page says why).
//
// Upstream: no upstream fix known.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include <optional>

#include "pappl13/answer-values.h"
#include "pappl13/driver-defaults.h"
#include "server/requests.h"

namespace druvapp {
namespace {

thread_local std::optional<DefaultRefusal> t_refused_default;

}  // namespace

const DefaultRefusal *RefusedDefault() { return t_refused_default ? &*t_refused_default : nullptr; }

}  // namespace druvapp

extern "C" bool papplPrinterSetDriverDefaults(pappl_printer_t *printer,
                                              pappl_pr_driver_data_t *data, int num_vendor,
                                              cups_option_t *vendor) {
  using SetFunction = bool (*)(pappl_printer_t *, pappl_pr_driver_data_t *, int, cups_option_t *);
  static const auto real =
      reinterpret_cast<SetFunction>(dlsym(RTLD_NEXT, "papplPrinterSetDriverDefaults"));
  auto &refused = druvapp::t_refused_default;
  refused.reset();
  if (data) {
    refused = druvapp::DefaultsProblem(printer, *data, num_vendor, vendor);
  }
  if (refused) {
    papplLogPrinter(printer, PAPPL_LOGLEVEL_ERROR,
                    "Refused the printer default %s \"%s\": unsupported%s.", refused->field.c_str(),
                    refused->value.c_str(), refused->allowed.c_str());
    return false;
  }
  const bool stored = real(printer, data, num_vendor, vendor);
  if (stored && data) {
    druvapp::NoteSpeedDefault(printer, data->speed_default);
  }
  return stored;
}
