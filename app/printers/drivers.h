// The app's PAPPL drivers: one per model of the label table.
#pragma once

#include <pappl/pappl.h>

#include <string>
#include <vector>

#include "printers/models.h"

namespace druvapp {

// The driver list for papplSystemSetPrinterDrivers (static storage).
pappl_pr_driver_t *DriverList(int *count);

// PAPPL's driver callback.
bool DriverCallback(pappl_system_t *system, const char *driver_name, const char *device_uri,
                    const char *device_id, pappl_pr_driver_data_t *data, ipp_t **attrs,
                    void *cbdata);

// The model's sizes, then the printer's saved sizes, then the custom range,
// as the driver data's media list (the texts kept for the process).
void SetMediaNames(const Model &model, const std::vector<std::string> &saved,
                   pappl_pr_driver_data_t *data);

// The printer's supplies as IPP reports them.
void DescribeSupplies(pappl_printer_t *printer);

}  // namespace druvapp
