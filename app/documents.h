// The documents the app reads and the pieces of their path that the system
// sets up: document filters and typing, pictures, Ghostscript, the test
// page.
#pragma once

#include <pappl/pappl.h>

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "druv/raii.h"

namespace druvapp {

// An enum field of a raster header as the number the stream holds: a
// client's header may hold any value, and reading one that is no member as
// the enum itself would be undefined.
template <typename Enum>
bool HeaderIs(const Enum &field, Enum value) {
  static_assert(sizeof(Enum) == sizeof(unsigned));
  unsigned held = 0;
  std::memcpy(&held, &field, sizeof held);
  return held == static_cast<unsigned>(value);
}

// Adds the app's document filters (PDF through Ghostscript, where it is
// installed).
void AddDocumentFilters(pappl_system_t *system);
// True once AddDocumentFilters found Ghostscript.
bool PdfOffered();

// Adds the app's PNG reader (from PNG to the printer's format).
void AddPngFilter(pappl_system_t *system, const char *driver_format);
// JPEG: a picture too large is refused from its header, with the limit;
// PAPPL's own reader prints the rest.
void AddJpegFilter(pappl_system_t *system, const char *driver_format);

// The test page: drawn for the printer's label, written to the spool.
const char *TestPageFile(pappl_printer_t *printer, char *buffer, size_t size);

// Without an mDNS daemon, leaves network discovery out with a message
// instead of letting PAPPL's discovery end the process.  Called before
// AddDeviceSchemes and anything else that lists or opens a device.
void GuardDeviceDiscovery();

// Types documents sent as application/octet-stream that are DRUV jobs as
// application/vnd.druv (PAPPL's own typing knows only the common formats).
void AddDocumentTyping(pappl_system_t *system);
// Whether the first bytes of a document are those of a DRUV job.
bool LooksLikeDruvStream(std::string_view header);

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

// The most pixels a picture may decode to: a label is a few million dots,
// and a small file may declare a picture of gigabytes.  The size is read
// from the file's header, and a larger picture is refused before decoding.
inline constexpr std::size_t kMaxImagePixels = std::size_t{32} * 1024 * 1024;

// The refusal of a picture of width x height, or empty when it may be
// decoded.
std::string ImageTooLarge(const char *kind, std::size_t width, std::size_t height);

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

// The longest Ghostscript may take for one page of a label.
inline constexpr std::chrono::milliseconds kGhostscriptPageLimit{60000};

// Ends a running Ghostscript at once when its job is canceled, or when one
// page takes longer than `limit` (timed_out() then says so).  NextPage()
// starts the next page's time; Stop() ends the watch, before Ghostscript is
// waited for, so that no other process gets the signal.
class GhostscriptWatch {
 public:
  GhostscriptWatch(pappl_job_t *job, pid_t pid, std::chrono::milliseconds limit);
  ~GhostscriptWatch();
  GhostscriptWatch(const GhostscriptWatch &) = delete;
  GhostscriptWatch &operator=(const GhostscriptWatch &) = delete;

  void NextPage();
  void Stop();
  bool timed_out() const { return timed_out_; }

 private:
  void Watch();

  pappl_job_t *job_;
  pid_t pid_;
  std::chrono::milliseconds limit_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::chrono::steady_clock::time_point page_start_ = std::chrono::steady_clock::now();
  bool stopping_ = false;
  std::atomic<bool> timed_out_{false};
  std::thread thread_;
};

}  // namespace druvapp
