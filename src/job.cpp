#include "job.h"

#include "devmode.h"

namespace druv {
namespace {

JobContext g_filter_context;
thread_local JobContext *t_current = nullptr;

}  // namespace

JobContext &FilterJobContext() { return g_filter_context; }

JobContext &CurrentJobContext() { return t_current ? *t_current : g_filter_context; }

JobScope::JobScope(JobContext &job)
    : previous_(t_current), previous_output_(SwapCurrentPrinterJob(&job.output)) {
  t_current = &job;
}

JobScope::~JobScope() {
  t_current = previous_;
  SwapCurrentPrinterJob(previous_output_);
}

}  // namespace druv

// The filter's process-wide current paper size is its job's.
float &g_fCurPaperSizeWidth = druv::FilterJobContext().paper_width;
float &g_fCurPaperSizeHeight = druv::FilterJobContext().paper_length;
