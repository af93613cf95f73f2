// The exit status of the command line's "submit" (pappl13/submit-status.cpp).
#pragma once

namespace druvapp {

// Whether the job "submit" sent was refused, though PAPPL's main loop
// returned `status` 0 for it; said on standard error then.
bool SubmitRefused(const char *program, int status);

}  // namespace druvapp
