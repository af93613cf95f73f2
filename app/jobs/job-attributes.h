// A job's settings from its IPP attributes: PAPPL's options, the vendor
// attributes and the printer's own settings.
#pragma once

#include <pappl/pappl.h>

#include <string>

#include "jobs/label-settings.h"

namespace druvapp {

// The printer's darkness levels.
inline constexpr int kDarknessLevels = 16;
// One tenth of an inch per second in PAPPL's hundredths of a millimetre.
inline constexpr int kSpeedStep = 254;

// A job's settings from PAPPL's options and the printer's own settings;
// false with *error set for a value the printer does not support.
bool SettingsFromOptions(pappl_job_t *job, pappl_pr_options_t *options, LabelSettings *settings,
                         std::string *error);

// The same for a document of no job (a preview): the printer's settings
// with these options and copy count.
bool SettingsForPrinter(pappl_printer_t *printer, pappl_pr_options_t *options, int copies,
                        LabelSettings *settings, std::string *error);

// Darkness: PAPPL's percentage and the printer's 16 levels.
int DarknessLevel(int percent);
int DarknessPercent(int level);

}  // namespace druvapp
