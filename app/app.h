// Pieces of the app that the system sets up.
#pragma once

#include <pappl/pappl.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "raii.h"

namespace druvapp {

// Adds the app's document filters (PDF through Ghostscript).
void AddDocumentFilters(pappl_system_t *system);

// Adds the app's PNG reader (from PNG to the printer's format).
void AddPngFilter(pappl_system_t *system, const char *driver_format);

// The test page: the sample shipping label.
const char *TestPageFile(pappl_printer_t *printer, char *buffer, size_t size);

// Without an mDNS daemon, leaves network discovery out with a message
// instead of letting PAPPL's discovery end the process.  Called before
// AddDeviceSchemes and anything else that lists or opens a device.
void GuardDeviceDiscovery();

// Marks a job's spooled document as incomplete: nothing of it is sent.
void AbandonLabelJob(pappl_job_t *job);

// A picture as one grey sample per pixel (255 white), with its resolution
// (0 when the file gives none).
struct GreyImage {
  std::vector<unsigned char> pixels;
  unsigned width = 0;
  unsigned height = 0;
  int ppi = 0;
};

// Reads a PNG file as the job path reads it; false with *error set.
bool ReadPngImage(const std::string &path, GreyImage *image, std::string *error);

// Ghostscript rendering a PDF into grey PGM pages on `out`.
struct PdfRenderer {
  pid_t pid = -1;
  UniqueFile out;
};
bool StartGhostscript(const std::string &pdf, const pappl_pr_options_t &options, PdfRenderer *r);
// Reads the next page's "P5 W H 255"; false at the end of the stream.
bool ReadPgmHeader(std::FILE *in, unsigned *width, unsigned *height);
// Waits for Ghostscript; true when it ended well.
bool FinishGhostscript(PdfRenderer *r);
// Ends Ghostscript if it still runs.
void StopGhostscript(PdfRenderer *r);

}  // namespace druvapp
