// The fault: PAPPL 1.3.1's printing defaults page offers the darkness
// levels' own percentages and selects one only on an exact match: for any
// other darkness (50, between the levels' 46 and 53) it selects none, and
// a form sent from that page sets the darkness to 0.
//
// The fix: before each whole save a printer's darkness between two levels
// is put on its level's percentage (the level it prints at anyway).
//
// The test: ServerTest.DarknessBetweenLevelsIsPutOnItsLevel.
//
// Upstream: no upstream fix known.
#include "pappl13/darkness-levels.h"

#include <vector>

#include "jobs/job-attributes.h"
#include "pappl13/state-file.h"

namespace druvapp {

void PutDarknessOnLevels(pappl_system_t *system) {
  std::vector<int> between;
  ForEachPrinterLocked(system, [&](pappl_printer_t *printer) {
    pappl_pr_driver_data_t data;
    papplPrinterGetDriverData(printer, &data);
    if (DarknessPercent(DarknessLevel(data.darkness_configured)) != data.darkness_configured) {
      between.push_back(papplPrinterGetID(printer));
    }
  });
  // Changed outside the walk: a change takes the printer's lock for writing.
  for (const int id : between) {
    if (pappl_printer_t *printer = papplSystemFindPrinter(system, nullptr, id, nullptr)) {
      pappl_pr_driver_data_t data;
      papplPrinterGetDriverData(printer, &data);
      data.darkness_configured = DarknessPercent(DarknessLevel(data.darkness_configured));
      papplPrinterSetDriverDefaults(printer, &data, 0, nullptr);
    }
  }
}

}  // namespace druvapp
