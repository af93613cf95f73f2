// A client's PWG or Apple raster, spooled and printed in its job's thread
// (raster-job.cpp says why).
#pragma once

#include <pappl/pappl.h>

#include <cstddef>

namespace druvapp {

// On a Print-Job or Send-Document request just read by the server, whose
// document is a PWG or Apple raster (by its format, or by its first bytes
// for application/octet-stream), makes the job's format the spooled one.
// The format the client supplied stays the job's document-format-supplied.
// A document-format-detected the client sent (on these and on Create-Job)
// is dropped: it would choose the job's format.
void DivertClientRaster(http_t *http, ipp_t *request);

// In an answer to a client, the spooled types become the client's own
// again (a Send-Document job's document-format-detected holds one).
void ShowClientTypes(ipp_t *answer);

// The spooled type of a document starting with these bytes, or nullptr
// when they are no raster's.
const char *SpooledRasterType(const unsigned char *header, std::size_t size);

// The filters from the spooled types (and from PWG and Apple raster files
// of local jobs) to the printer's format.
void AddClientRasterFilters(pappl_system_t *system, const char *driver_format);

}  // namespace druvapp
