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

// The filter's process-wide current paper size is its job's (bound before
// any code runs: the address of a member of a static object is a constant).
float &g_fCurPaperSizeWidth = druv::g_filter_context.paper_width;
float &g_fCurPaperSizeHeight = druv::g_filter_context.paper_length;
