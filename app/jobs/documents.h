// The documents the app reads and the pieces of their path that the system
// sets up: document filters and typing, pictures, the PDF renderer, the
// test page.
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

#include "druv/core.h"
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

// Adds the app's document filters (PDF through MuPDF's mutool, where it
// is installed).
void AddDocumentFilters(pappl_system_t *system);
// True once AddDocumentFilters found mutool.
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

// ---- PDF -------------------------------------------------------------------
// PDF pages are drawn by MuPDF's mutool in a child process of its own: a
// document that loops or explodes costs the child, never the server.  The
// child runs in a process group of its own, with limits on its CPU time,
// memory and pages, dies with the thread that started it, and is killed at
// once on a cancel, at the system's shutdown, or when a page takes longer
// than the page limit.

// The renderer's limits, jobs and previews alike.  A label page renders in
// milliseconds: these leave room for a thousand times that.
inline constexpr std::chrono::milliseconds kPdfPageLimit{10000};
inline constexpr unsigned kPdfCpuSeconds = 20;
inline constexpr std::size_t kPdfMemoryBytes = std::size_t{512} << 20;
// The most pages a PDF job prints.
inline constexpr unsigned kMaxPdfPages = 1000;

// Where the pages of a PDF go: label-sized pages of 8-bit grey lines (255
// white).  Cancelled() is polled while the renderer runs.
class PdfPageSink {
 public:
  virtual ~PdfPageSink() = default;
  virtual bool StartPage(unsigned width, unsigned height, std::string *error) = 0;
  virtual void Line(unsigned y, const unsigned char *line) = 0;
  virtual bool EndPage(std::string *error) = 0;
  virtual bool Cancelled() = 0;
  // The page just started prints on a label of its own size (points), a
  // page override's, rather than the job's.
  virtual void SetLabelSize(druv::PaperSize size) = 0;
};

struct PdfRender {
  unsigned pages = 0;     // pages handed to the sink
  bool more = false;      // the document has pages past max_pages
  bool stopped = false;   // ended by a limit (error says which)
  bool password = false;  // refused for want of the right document-password
};

// A page override of a PDF job: its own orientation-requested,
// print-scaling and label size (hundredths of a millimetre; 0 for the
// job's) for pages first to last.
struct PdfOverride {
  int first = 1;
  int last = 1;
  int orientation = 0;
  int scaling = 0;
  int width = 0;
  int length = 0;
};

// The page overrides of a job's "overrides" attribute (checked at the
// door), and print-scaling's keywords.
pappl_scaling_t ScalingOf(const char *keyword);
std::vector<PdfOverride> PdfOverrides(ipp_attribute_t *overrides);

// How much of a PDF a caller takes: the whole document or none of it (a
// job), or its first pages (a preview).
enum class PdfPart { kWhole, kFirstPages };

// Renders the PDF at `path` for the label of `options` (its page size in
// dots, resolution, print-scaling and orientation-requested), at most
// max_pages pages; a document of more pages, when the caller takes it whole,
// is refused before anything is drawn (render->more set).  `job` (may be
// null) gets the renderer's own messages in
// its log.  An encrypted PDF is opened with `password` (which goes to the
// renderer through a pipe, never on its command line).  False with *error
// set, a reason a user can read.
bool RenderPdf(const std::string &path, const pappl_pr_options_t &options, unsigned max_pages,
               PdfPart part, pappl_job_t *job, PdfPageSink &sink, PdfRender *render,
               std::string *error, const std::string &password = {},
               const std::vector<PdfOverride> &overrides = {});

}  // namespace druvapp
