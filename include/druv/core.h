// The core's front door for the printer application: one job's state, the
// settings record filled from typed values through the filter's own steps,
// the job's pages spooled as the filter spools them, and the DRUV job written
// to a sink of the caller's.  The record, the option catalogue and the
// judging of values are in druv/devmode.h.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "druv/debug.h"
#include "druv/devmode.h"
#include "druv/libloader.h"

// ---- Where a job's bytes go ------------------------------------------------

// `write` takes all `length` bytes or fails, returning the length or -1 with
// errno set.
struct PrinterSink {
  ssize_t (*write)(void *context, const char *data, size_t length);
  void *context;
};

// The state of one job's output: its sink, and the flags the output channel
// and the job loop share.
struct PrinterJob {
  PrinterSink sink{};
  // Set by whoever cancels the job (the filter's SIGTERM handler, or a
  // printer application's cancel); the channel and the job loop stop at it.
  std::atomic<bool> cancelled{false};
  // Set once the sink has failed for good: later writes are dropped so one
  // broken backend gives one log line, not thousands.
  bool failed = false;
  // Small writes held back while a batch of the output channel is open.
  std::string held;
  bool batching = false;
  // Where a failed write is logged; none: standard error.
  const JobLog *log = nullptr;
};

namespace druv {

// ---- One job's state ---------------------------------------------------------

// A length as a job gave it, so that the limits step can name a held value as
// the job wrote it, once.
struct GivenLength {
  std::string text;
  float read = 0.0f;
  bool given = false;
  bool named = false;  // warned of already: one line per value
};

// The record's lengths that the limits step holds (gap height and offset,
// feed and vertical offsets, the two adjustments).
inline constexpr std::size_t kGivenLengths = 6;

// Everything the core keeps of one job between its calls: the output, the
// log, the current paper size (which a PPD's PageSize sets and the limits
// read) and the lengths as given.  The printer application keeps one per job
// and hands it to each call below, and the core hands it on to every step it
// takes, so a job's calls may run on any thread, and several jobs at once;
// the filter's entry has one for its process.
struct JobContext {
  JobContext() { output.log = &log; }
  JobContext(const JobContext &) = delete;
  JobContext &operator=(const JobContext &) = delete;

  PrinterJob output;  // its failures logged in `log`
  JobLog log;
  float paper_width = 0.0f;
  float paper_length = 0.0f;
  GivenLength given[kGivenLengths];
};

// ---- The settings record from typed values -----------------------------------

// The gap height of a record before any option: 8.64 points (0.12 inch),
// and the same in hundredths of a millimetre, rounded, as IPP attributes
// carry lengths.
inline constexpr float kDefaultGapHeight = 8.64f;
inline constexpr int kDefaultGapHmm = 305;
static_assert(kDefaultGapHeight * 2540.0 / 72.0 > kDefaultGapHmm - 0.5 &&
              kDefaultGapHeight * 2540.0 / 72.0 < kDefaultGapHmm + 0.5);

// Starts a record as the filter does before any option: zero-filled, the
// default gap height, the job's given lengths and paper size forgotten.
void BeginSettings(JobContext &job, DEVMODE *dm);

// One option as the filter applies a job option on a queue without a PPD:
// the same storing, the same warnings.  A choice by its PPD name
// ("TearOff"); a whole number; a length in points; the display unit
// ("AUTO" follows the default language of the library behind `cups`).
void ApplyChoice(JobContext &job, DEVMODE *dm, OptionId id, const char *choice);
void ApplyNumber(JobContext &job, DEVMODE *dm, OptionId id, int value);
void ApplyLength(JobContext &job, DEVMODE *dm, OptionId id, float points);
void ApplyDisplayUnit(JobContext &job, const CupsLibrary &cups, DEVMODE *dm, const char *unit);

// ---- The label's size ----------------------------------------------------------

// A label's size in points (1/72 inch), as a PPD's page size gives it.
struct PaperSize {
  float width = 0.0f;
  float length = 0.0f;
};

// The job's label as the filter takes it from a PPD and the raster: the
// limits step for `size` (lengths held to their ranges, with a warning for
// each value it changes), then the record's label size in whole points, as
// a renderer puts it into a raster header, and `dpi` on both axes, all
// marked as from a PPD.
void ApplyPaperSize(JobContext &job, DEVMODE *dm, PaperSize size, unsigned dpi);

// The record's label size as a page gives it (a raster header's own size,
// or the page size put in place of an oversized one), as it is.  The one
// place the record's size fields are written, ApplyPaperSize's too.
void SetPageSize(DEVMODE *dm, PaperSize size);

// ---- A job's pages -------------------------------------------------------------

// Whether a page of width x height dots can be a label.
enum class PageFit {
  kFits,
  kEmpty,     // no dots
  kTooLarge,  // a bitmap beyond what a label printer takes
};
PageFit FitPage(std::uint64_t width, std::uint64_t height);

// The most pages a job holds, and copies it asks for: the record counts
// both in 16 bits.
inline constexpr std::uint32_t kMaxPages = 0xFFFF;
inline constexpr std::uint32_t kMaxCopies = 0xFFFF;

// Converts one row of 8-bit samples (255 full ink) into row `r` of a page
// bitmap (set bits print nothing) by the record's ColorOption: 1 the fixed
// threshold, 2 the ordered dither; the row's bits past `width` are blank.
// `samples` holds at least `width` samples.
void ConvertSamples(const DEVMODE &dm, const unsigned char *samples, std::size_t width,
                    unsigned char *bitmap, std::size_t row_bytes, std::size_t r);

// dst[i] = 255 - src[i] for `bytes` samples: grey (255 white) into ink
// samples, with the filter's word-wide kernel.
void InvertSamples(const unsigned char *src, unsigned char *dst, std::size_t bytes);

// The pages of one job as the filter spools them: 1-bit page bitmaps back to
// back in an unlinked file, and the page list the job loop reads.  The page
// list is made and freed through `cups`, which outlives the spool.
class LabelSpool {
 public:
  explicit LabelSpool(const CupsLibrary &cups);
  ~LabelSpool();
  LabelSpool(const LabelSpool &) = delete;
  LabelSpool &operator=(const LabelSpool &) = delete;

  // Opens the spool in `dir`; false with *error set.
  bool Open(const std::string &dir, std::string *error);
  // Appends a page bitmap of width x height dots ((width + 7) / 8 bytes a
  // row), on the job's label or on a label size of its own (`own`, points;
  // zeros for the job's); false with *error set.
  bool AddPage(const unsigned char *bitmap, std::uint32_t width, std::uint32_t height,
               std::string *error, PaperSize own = {});
  int pages() const;
  // True when the job holds as many pages as the record can count.
  bool full() const;

  // Writes the DRUV job for the pages through the job's sink, with a
  // "PAGE: N C" log line after each label sent; the filter's exit status.
  // Takes the page count into dm.  Pages of a size of their own go out in
  // runs, each after a SIZE line of its label.
  int Send(JobContext &job, DEVMODE *dm);

 private:
  struct Data;
  std::unique_ptr<Data> data_;
};

// Writes bytes made before (a whole DRUV job, kept from a preview) through
// the job's output as they are; false once the output has failed.
bool WriteBytes(JobContext &job, const char *data, std::size_t length);

}  // namespace druv
