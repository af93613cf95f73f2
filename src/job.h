// The job context the core's calls work on: the printer application's job
// for the length of one of its calls, else the filter's own.
#pragma once

#include "druv/core.h"

namespace druv {

// The filter's job: its output is standard output, its paper size and given
// lengths are the process's (g_fCurPaperSizeWidth and Height).
JobContext &FilterJobContext();

// The job this thread's core calls work on.
JobContext &CurrentJobContext();

// Makes `output` the output of this thread's writes (null: the current
// job's); returns the one it replaces.  The output channel's.
PrinterJob *SwapCurrentPrinterJob(PrinterJob *output);

// Makes `job` the current job of this thread, its output the current output,
// for the scope's lifetime: each front-door call opens one, so that nothing
// of a job stays with a thread after the call.
class JobScope {
 public:
  explicit JobScope(JobContext &job);
  ~JobScope();
  JobScope(const JobScope &) = delete;
  JobScope &operator=(const JobScope &) = delete;

 private:
  JobContext *previous_;
  PrinterJob *previous_output_;
};

}  // namespace druv
