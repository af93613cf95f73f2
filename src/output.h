// The printer output channel: the only way of the job's bytes to the
// printer, through the sink of the job each call is handed; the filter's job
// writes to standard output.  Below the command writer (druv) and the job
// loop, and needing neither.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "druv/core.h"

// How long a wait on the backend's or the raster's pipe lasts before the
// cancel flag is read again.
inline constexpr int kCancelCheckMs = 100;

// PrinterSink and PrinterJob: druv/core.h.  Every call is handed the job
// it prints for; the filter's job writes to standard output.

// The filter's own job, writing to standard output.
PrinterJob &FilterJob();
// The sink of a job that writes to standard output (the filter's).
PrinterSink StandardOutputSink(PrinterJob &job);

// Gathers the job's command lines from its start to its end, and
// writes them to the sink as one write at its end: each write costs a system
// call, and on a pipe a wait.  A write of kBatchDirectBytes or more (a
// label's bitmap) goes out at once, after the lines held before it.  Opened
// around the lines of one step (the job's setup, one label), so that no
// label waits for the next.  Batches do not nest.
class PrinterBatch {
 public:
  explicit PrinterBatch(PrinterJob &job);
  ~PrinterBatch();
  PrinterBatch(const PrinterBatch &) = delete;
  PrinterBatch &operator=(const PrinterBatch &) = delete;

 private:
  PrinterJob &job_;
};
inline constexpr std::size_t kBatchDirectBytes = 4096;

// The Error_Log level of the label accounting lines ("PAGE: N C", one per
// label sent): a level without a prefix, since the line brings its own.
inline constexpr int kLogPage = 0;

// The job's bytes to its sink.  A write that fails fails the job for good
// and is logged once, in `log`.
ssize_t printer_write(PrinterJob &job, const char *data, size_t length);
ssize_t printer_puts(PrinterJob &job, const char *text);
int printer_printf(PrinterJob &job, const char *format, ...) __attribute__((format(printf, 2, 3)));

// True once the job's sink failed for good (the job must end with status 1).
bool PrinterFailed(const PrinterJob &job);
// True once the job was cancelled.
bool PrinterCancelled(const PrinterJob &job);

// A larger pipe lets the programs on either end run longer between waits
// for each other.  Where the system refuses the size the pipe stays as it
// was; anything but a pipe is left alone.
void GrowPipe(int fd);
