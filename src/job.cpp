/*
 * Builds one shared job context on first use.
 */
#include "job.h"

#include "output.h"

namespace druv {

JobContext &FilterJobContext() {
  static JobContext context;
  // Runs once, after context exists, because the sink keeps its output's address.
  static const bool wired = [] {
    context.output.sink = StandardOutputSink(context.output);
    return true;
  }();
  (void)wired;
  return context;
}

}  // namespace druv
