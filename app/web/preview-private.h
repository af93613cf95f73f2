// What the preview's store and its pages share.
#pragma once

#include <pappl/pappl.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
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

// A resource's callback data: printer, job and label (0 for the page).
void *PackResource(const JobKey &key, std::size_t label);
void UnpackResource(void *data, JobKey *key, std::size_t *label);

// "/PRINTER/preview", "/PRINTER/preview/ID" or "/PRINTER/preview/ID/N.png".
std::string PreviewPath(pappl_printer_t *printer, int job_id, std::size_t label);
unsigned DpiOf(pappl_printer_t *printer);

// The job's preview; made now when `make` and the job is held.  Null when
// it has none.
std::shared_ptr<PreviewEntry> PreviewOf(pappl_job_t *job, bool make);
void DropPreview(pappl_job_t *job);
// Gives a job its addresses now (the event's thread may not have yet).
void RegisterPreview(pappl_job_t *job);
// The file of a drawn label, or "".
std::string PreviewFile(const JobKey &key, std::size_t label);

// The resource callback of a job's page and pictures.
bool PreviewResource(pappl_client_t *client, void *data);

}  // namespace druvapp
