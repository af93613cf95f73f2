// See every label before it prints: held jobs are converted as they would
// print and drawn with druv-inspect's renderer, on the printer's "Preview"
// page (/PRINTER/preview), one page per job (/PRINTER/preview/ID) and one
// picture per label (/PRINTER/preview/ID/N.png).  An upload form on the
// same page previews a file without printing it.
//
// Nothing is converted or drawn until someone looks; what was previewed is
// kept in the spool directory for the job's life and is what the job
// prints when it is released.
#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "druvstream.h"

namespace druvapp {

// Labels drawn for one job; a longer job shows these and a count.
inline constexpr std::size_t kShownLabels = 20;

// Sets up the cache folder (emptied of what an earlier run left) and the
// thread that removes the pictures of jobs that are gone.
void StartPreviews(pappl_system_t *system, const std::string &spool_dir);

// Adds the printer's Preview page (called for every printer).
void AddPreviewPages(pappl_printer_t *printer);

// The system's events: a cancelled or aborted job loses its pictures.
// Called under PAPPL's locks: it only queues work.
void PreviewEvent(pappl_printer_t *printer, pappl_job_t *job, pappl_event_t event);

// The path of the printer's Preview page whose callback serves `path`, a
// job's page or picture ("/labels/preview" for "/labels/preview/12/3.png"),
// or nothing.  PAPPL finds a resource by its whole path only: the program's
// lookup (pappl13/preview-paths.cpp) asks this, so that no job needs
// resources of its own.
std::optional<std::string> PreviewPageFor(const char *path);

// The file of DRUV bytes a job's preview showed, or "" when it has none.
// Waits for a preview being made.
std::string PreviewedBytes(pappl_job_t *job);

// One converted document as the pages show it.
struct PreviewResult {
  bool ok = false;
  std::string error;    // why there are no labels
  druvstream::Job job;  // the parsed bytes
  // The first labels' pictures: label number and PNG file bytes.
  std::vector<std::pair<std::size_t, std::string>> pictures;
};

// Parses a DRUV stream and draws its first labels at dpi.
PreviewResult InspectStream(std::FILE *in, unsigned dpi, std::size_t pictures);

}  // namespace druvapp
