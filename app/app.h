// Pieces of the app that the system sets up.
#pragma once

#include <pappl/pappl.h>

#include <cstddef>

namespace druvapp {

// Adds the app's document filters (PDF through Ghostscript).
void AddDocumentFilters(pappl_system_t *system);

// Adds the app's PNG reader (from PNG to the printer's format).
void AddPngFilter(pappl_system_t *system, const char *driver_format);

// The test page: the sample shipping label.
const char *TestPageFile(pappl_printer_t *printer, char *buffer, size_t size);

// Without an mDNS daemon, leaves network discovery out with a message
// instead of letting PAPPL's discovery end the process.  Called before
// anything lists or opens a device.
void GuardDeviceDiscovery();

// Marks a job's spooled document as incomplete: nothing of it is sent.
void AbandonLabelJob(pappl_job_t *job);

}  // namespace druvapp
