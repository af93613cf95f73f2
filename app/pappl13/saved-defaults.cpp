// The fault: PAPPL 1.3.1's state file keeps neither a printer's default
// speed nor a darkness of 0: after a restart the printer printed at its
// driver's speed and darkness.
//
// The fix: both are kept in the printer's own store (printers/printer-store.h)
// before each whole save, and put back when the printer is made or loaded.
//
// The test: ServerTest.DefaultsAndCommandBlocksSurviveARestart, with
// KilledMidJob.RestartPrintsEveryJobAndKeepsThePrinter (the speed).
//
// Upstream: fixed in 1.4.6, b670d48 and 977491a.
#include "pappl13/saved-defaults.h"

#include <cstdlib>
#include <string>

#include "pappl13/answer-values.h"
#include "pappl13/state-file.h"
#include "printers/printer-store.h"

namespace druvapp {

void RestoreDefaults(pappl_printer_t *printer) {
  const StoredValues values = LoadPrinterValues(papplPrinterGetID(printer));
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  bool changed = false;
  if (auto found = values.find("speed-default"); found != values.end()) {
    data.speed_default = std::atoi(found->second.c_str());
    changed = true;
  }
  if (auto found = values.find("darkness-configured"); found != values.end()) {
    data.darkness_configured = std::atoi(found->second.c_str());
    changed = true;
  }
  if (changed) {
    papplPrinterSetDriverDefaults(printer, &data, 0, nullptr);
  } else {
    NoteSpeedDefault(printer, data.speed_default);
  }
}

void StoreDefaults(pappl_system_t *system) {
  ForEachPrinterLocked(system, [](pappl_printer_t *printer) {
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    const int id = papplPrinterGetID(printer);
    StorePrinterValue(id, "speed-default", std::to_string(data.speed_default));
    StorePrinterValue(id, "darkness-configured", std::to_string(data.darkness_configured));
  });
}

}  // namespace druvapp
