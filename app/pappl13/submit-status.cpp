// The fault: PAPPL 1.3.1's "submit" takes any answer that names a job for
// the job's acceptance, and PAPPL names the job in some of its refusals too
// (a busy printer, a document it could not spool): the command ended with 0
// for a job that was never made.
//
// The fix: once PAPPL's main loop returns, the answer's own status
// decides; a refusal ends the command with 1 and its message.
//
// The test: Limits.SubmitFailsWithTheServersReasonWhenTheJobIsRefused
// (no room to spool the document).
//
// Upstream: no upstream fix known.
#include "pappl13/submit-status.h"

#include <cups/cups.h>

#include <cstdio>

namespace druvapp {

bool SubmitRefused(const char *program, int status) {
  if (status != 0 || cupsLastError() <= IPP_STATUS_OK_EVENTS_COMPLETE) {
    return false;
  }
  std::fprintf(stderr, "%s: the job was not accepted: %s\n", program, cupsLastErrorString());
  return true;
}

}  // namespace druvapp
