// The filter's own job: the one job context of the filter's process, which
// its entry hands to every step (a printer application keeps one per job).
#pragma once

#include "druv/core.h"

namespace druv {

// The filter's job: its output is standard output, its log standard error.
// Process-wide, so that the SIGTERM handler reaches its cancel flag.
JobContext &FilterJobContext();

}  // namespace druv
