// A document made into the DRUV bytes the job path would send for it,
// without a print run: for previews of held jobs and of uploaded files.
// The pages go through the same LabelJob, readers and placement as a job's.
#pragma once

#include <pappl/pappl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "jobs/documents.h"
#include "jobs/label-settings.h"
#include "printers/models.h"

namespace druvapp {

class LabelJob;

// The app's own names of a client's PWG and Apple raster once spooled: PAPPL
// 1.3 reads a raster under its own name from the client's connection, in
// the client's thread, where a job can be neither held nor queued.
inline constexpr const char *kSpooledPwg = "application/vnd.druv-pwg-raster";
inline constexpr const char *kSpooledUrf = "application/vnd.druv-urf";

// The document formats a preview takes.
enum class DocumentFormat { kUnknown, kPdf, kPng, kJpeg, kPwg, kDruv };

// The format of a MIME type; kUnknown for any other.
DocumentFormat FormatOfMimeType(const std::string &mime);
// The format the first bytes of a file show; kUnknown when none.
DocumentFormat SniffFormat(const std::string &path);
const char *FormatName(DocumentFormat format);

// Writes the DRUV job for the document at `path` to `out`: the settings
// and the print options (page header, media, scaling) as the job path has
// them.  False with *error set (a reason a user can act on) when the
// document cannot be read or printed.  With `cut`, a PDF is drawn only as
// far as a preview shows it (kShownLabels pages), and *cut tells whether
// it has more.  A held job's PDF brings its document-password and page
// overrides.
struct PdfExtras {
  std::string password;
  std::vector<PdfOverride> overrides;
};
bool ConvertDocument(const std::string &path, DocumentFormat format, const LabelSettings &settings,
                     const pappl_pr_options_t &options, const Model &model, std::FILE *out,
                     std::string *error, bool *cut = nullptr, const PdfExtras &pdf = {});

// Reads every page of the client raster (PWG or Apple) at `path` into
// `label` (begun), each held to the filter's checks, as the job path and a
// preview take it.  A cancel of `job` ends the reading; the job's log gets
// the notes.  False with *error set.
bool ReadClientRaster(pappl_job_t *job, const std::string &path, const pappl_pr_options_t &options,
                      const Model &model, LabelJob &label, std::string *error);

}  // namespace druvapp
