// The fault: PAPPL 1.3.1's "submit" sends "-t NAME" as the operation's
// job-name and again among the job's attributes, where PAPPL stores it a
// second time: a Get-Jobs answer then carries job-name twice.
//
// The fix: in a Print-Job or Create-Job the server reads
// (pappl13/request-read.cpp's ippRead calls this on every message), a
// job-name among the job's attributes goes when the operation already
// names the job.
//
// The test: UserTest.CommandLineDoesWhatItsManualSays fails without it.
//
// Upstream: no upstream fix known.
#include "pappl13/command-line.h"

#include <cstring>

#include "server/request-values.h"

namespace druvapp {

void DropRepeatedJobName(http_t *http, ipp_t *request) {
  // A response read by the same library has neither state nor operation.
  const http_state_t state = httpGetState(http);
  const int op = OperationOf(request);
  if ((state != HTTP_STATE_POST_RECV && state != HTTP_STATE_POST_SEND) ||
      (op != IPP_OP_PRINT_JOB && op != IPP_OP_CREATE_JOB)) {
    return;
  }
  ipp_attribute_t *named = nullptr;
  ipp_attribute_t *repeated = nullptr;
  for (ipp_attribute_t *attr = ippFirstAttribute(request); attr; attr = ippNextAttribute(request)) {
    const char *name = ippGetName(attr);
    if (!name || std::strcmp(name, "job-name") != 0) {
      continue;
    }
    if (ippGetGroupTag(attr) == IPP_TAG_OPERATION) {
      named = attr;
    } else if (ippGetGroupTag(attr) == IPP_TAG_JOB) {
      repeated = attr;
    }
  }
  if (named && repeated) {
    ippDeleteAttribute(request, repeated);
  }
}

}  // namespace druvapp
