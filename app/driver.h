// The app's PAPPL drivers: one per model of the label table, and the job
// callbacks that feed the filter's spooling and writer.
#pragma once

#include <pappl/pappl.h>

#include <string>

#include "settings.h"

namespace druvapp {

class LabelJob;

// The driver list for papplSystemSetPrinterDrivers (static storage).
pappl_pr_driver_t *DriverList(int *count);

// PAPPL's driver callback.
bool DriverCallback(pappl_system_t *system, const char *driver_name, const char *device_uri,
                    const char *device_id, pappl_pr_driver_data_t *data, ipp_t **attrs,
                    void *cbdata);

// The printer's supplies as IPP reports them.
void DescribeSupplies(pappl_printer_t *printer);

// Where job spools go (the system's spool directory).
void SetSpoolDirectory(const std::string &directory);
const std::string &SpoolDirectory();

// A job's settings from PAPPL's options and the printer's own settings;
// false with *error set for a value the printer does not support.
bool SettingsFromOptions(pappl_job_t *job, pappl_pr_options_t *options, LabelSettings *settings,
                         std::string *error);

// The same for a document of no job (a preview): the printer's settings
// with these options and copy count.
bool SettingsForPrinter(pappl_printer_t *printer, pappl_pr_options_t *options, int copies,
                        LabelSettings *settings, std::string *error);

// The labels of a job between the driver's start and end of job (nullptr
// outside them).
LabelJob *LabelJobOf(pappl_job_t *job);

// Darkness: PAPPL's percentage and the printer's 16 levels.
int DarknessLevel(int percent);
int DarknessPercent(int level);

}  // namespace druvapp
