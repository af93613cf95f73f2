// What the preview's store and its pages share.
#pragma once

#include <pappl/pappl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "druvstream.h"

namespace druvapp {

struct JobKey {
  int printer = 0;
  int job = 0;
  auto operator<=>(const JobKey &) const = default;
};

// One held job's preview, made on the first look.
struct PreviewEntry {
  std::mutex mutex;  // held while it is made
  bool built = false;
  bool dropped = false;      // the job ended without printing: no files
  std::string directory;     // its files in the spool directory
  std::string druv;          // the converted bytes; "" when conversion failed
  std::string error;         // why there are no labels, or a label not drawn
  druvstream::Job job;       // the parsed bytes
  std::size_t pictures = 0;  // labels drawn
  bool whole = true;         // every page drawn: the bytes are the job's
};

// Previews made at once: each holds a renderer or a decoded picture.  A
// further one waits up to kPreviewWait for its turn, then is refused with
// kPreviewsBusy.
inline constexpr int kPreviewsAtOnce = 1;
inline constexpr std::chrono::seconds kPreviewWait{15};
inline constexpr const char *kPreviewsBusy =
    "Too many previews are being made at once; try again in a moment.";

class PreviewTurn {
 public:
  PreviewTurn();
  ~PreviewTurn();
  PreviewTurn(const PreviewTurn &) = delete;
  PreviewTurn &operator=(const PreviewTurn &) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
};

// The note of a PDF drawn only as far as a preview shows it.
std::string CutNote();

// "/PRINTER/preview", "/PRINTER/preview/ID" or "/PRINTER/preview/ID/N.png".
std::string PreviewPath(pappl_printer_t *printer, int job_id, std::size_t label);
unsigned DpiOf(pappl_printer_t *printer);

// The job's preview; made now when `make` and the job is held.  Null when
// it has none.
std::shared_ptr<PreviewEntry> PreviewOf(pappl_job_t *job, bool make);
void DropPreview(pappl_job_t *job);
// The file of a drawn label, or "".
std::string PreviewFile(const JobKey &key, std::size_t label);

// A job's page or picture path taken apart: the printer's Preview page,
// the job and the label (0 for the job's page).
struct PreviewAddress {
  std::string page;
  int job = 0;
  std::size_t label = 0;
};
// "/PRINTER/preview/ID" or "/PRINTER/preview/ID/N.png", N from 1 to
// kShownLabels, both numbers as PreviewPath writes them; nothing for any
// other path.
std::optional<PreviewAddress> ParsePreviewAddress(std::string_view path);
// Notes a printer's Preview page, whose callback serves its jobs' paths.
void NotePreviewPage(const std::string &path);

}  // namespace druvapp
