// The filter's log helpers that stay inside it, beside the shared ones of
// druv/debug.h.
#pragma once

#include <string>

// The system's text for an error number, fit for a log line.
std::string SystemError(int error);
