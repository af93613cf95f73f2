// A job's acceptance as its client hears it.  Two faults in one file: the
// program's own ippNewResponse and ippLength stand in front of libcups' (as
// pappl13/request-read.cpp's ippRead does) for both.  PAPPL makes a client
// thread's answer with the first, and measures it with the second just
// before it writes the answer, after the operation is done and with none of
// its locks held.
//
// The fault (saved): PAPPL 1.3.1 keeps a new job in memory and answers its
// client at once; its state is saved later, so a kill -9 in between lost
// the job and gave its id out again.
// The fix: a job is on disk before its client hears that it was accepted: a
// successful answer that gives a job id is held until the job's record is
// synced in the state's journal (the whole state when the job cannot be
// found).
// The tests: KilledAfterAccepting.TheAcceptedJobSurvivesAndKeepsItsId and
// KilledAfterAccepting.TheJobsRecordAloneKeepsIt fail without the wait.
// Upstream: no upstream fix known.
//
// The fault (reasons): PAPPL leaves job-state-reasons out of a successful
// answer.
// The fix: a successful answer gets them.
// The test: SizesTest.AHeldJobsAnswerSaysWhyItWaits fails without it.
// Upstream: no upstream fix known.
#include <cups/cups.h>
#include <dlfcn.h>

#include <atomic>
#include <string>
#include <vector>

#include "pappl13/job-ids.h"
#include "pappl13/raster-job.h"
#include "pappl13/state-file.h"
#include "server/request-values.h"

namespace druvapp {

ipp_t *JobAttributeSet(pappl_job_t *job);  // pappl13/attribute-cursor.cpp

namespace {

std::atomic<pappl_system_t *> g_system{nullptr};
std::string g_path;  // set once before the system runs

// The answer this client thread is making, and its operation.
thread_local ipp_t *t_answer = nullptr;
// A number, not ipp_op_t: a client may send a code outside the enum.
thread_local int t_operation = IPP_OP_CUPS_INVALID;
// The path of the printer or job the request names.
thread_local std::string t_resource;

std::string ResourceOf(ipp_t *request) {
  ipp_attribute_t *uri = ippFindAttribute(request, "printer-uri", IPP_TAG_URI);
  if (!uri) {
    uri = ippFindAttribute(request, "job-uri", IPP_TAG_URI);
  }
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (!uri || httpSeparateURI(HTTP_URI_CODING_ALL, ippGetString(uri, 0, nullptr), scheme,
                              sizeof(scheme), user, sizeof(user), host, sizeof(host), &port,
                              resource, sizeof(resource)) < HTTP_URI_STATUS_OK) {
    return {};
  }
  return resource;
}

// Only the job's record when its printer and job are found, else the
// whole state.
bool SaveAccepted(pappl_system_t *system, int job_id) {
  if (!t_resource.empty()) {
    if (pappl_printer_t *printer = papplSystemFindPrinter(system, t_resource.c_str(), 0, nullptr)) {
      if (pappl_job_t *job = papplPrinterFindJob(printer, job_id)) {
        if (SaveJobNow(system, g_path, job, JobAttributeSet(job))) {
          return true;
        }
      }
    }
  }
  return SaveStateFileNow(system, g_path);
}

bool MakesJob(int op) {
  return op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB || op == IPP_OP_SEND_DOCUMENT ||
         op == IPP_OP_PRINT_URI || op == IPP_OP_SEND_URI;
}

// The answers that carry a job's attributes.
bool ShowsJobs(int op) {
  return MakesJob(op) || op == IPP_OP_GET_JOB_ATTRIBUTES || op == IPP_OP_GET_JOBS;
}

// The answer's status message, in its operation group: the job's group
// already follows it, and libcups appends, so the job's attributes are
// moved after the new message.
void SetStatusMessage(ipp_t *answer, const std::string &message) {
  if (ipp_attribute_t *text = ippFindAttribute(answer, "status-message", IPP_TAG_TEXT)) {
    ippSetString(answer, &text, 0, message.c_str());
    return;
  }
  std::vector<ipp_attribute_t *> later;
  for (ipp_attribute_t *attr = ippFirstAttribute(answer); attr; attr = ippNextAttribute(answer)) {
    if (ippGetGroupTag(attr) != IPP_TAG_OPERATION) {
      later.push_back(attr);
    }
  }
  ippAddString(answer, IPP_TAG_OPERATION, IPP_TAG_TEXT, "status-message", nullptr, message.c_str());
  for (ipp_attribute_t *attr : later) {
    ippCopyAttribute(answer, attr, 0);
    ippDeleteAttribute(answer, attr);
  }
}

void SaveBeforeAnswer(pappl_system_t *system, ipp_t *answer) {
  ipp_attribute_t *id = ippFindAttribute(answer, "job-id", IPP_TAG_INTEGER);
  // Refusals name their job too: its id is never given out again.
  if (id && !MarkJobIdNamed(ippGetInteger(id, 0))) {
    papplLog(system, PAPPL_LOGLEVEL_ERROR,
             "Unable to keep job id %d on disk; a crash may give it out again.",
             ippGetInteger(id, 0));
  }
  if (!id || ippGetStatusCode(answer) >= IPP_STATUS_ERROR_BAD_REQUEST) {
    return;
  }
  if (SaveAccepted(system, ippGetInteger(id, 0))) {
    return;
  }
  // The job stays accepted: it may already be printing, and a refusal now
  // would make the client send it again (a second label) while a state disk
  // that cannot be written would stop every job.  It is lost only if the
  // server also dies before printing it; the client and the log say so.
  const int job = ippGetInteger(id, 0);
  papplLog(system, PAPPL_LOGLEVEL_ERROR,
           "Job %d was accepted but could not be saved; it is lost if the server stops before "
           "printing it.",
           job);
  const std::string message = "Accepted, but the server could not save job " + std::to_string(job) +
                              ": it is lost if the server stops before printing it.";
  SetStatusMessage(answer, message);
}

// PAPPL 1.3 answers a new job without job-state-reasons, which the
// answer must carry: a held job says why it waits.
void AddStateReasons(ipp_t *answer) {
  ipp_attribute_t *state = ippFindAttribute(answer, "job-state", IPP_TAG_ENUM);
  if (!state || ippFindAttribute(answer, "job-state-reasons", IPP_TAG_ZERO)) {
    return;
  }
  const char *reason = "none";
  switch (ippGetInteger(state, 0)) {
    case IPP_JSTATE_HELD:
      reason = "job-hold-until-specified";
      break;
    case IPP_JSTATE_PROCESSING:
      reason = "job-printing";
      break;
    case IPP_JSTATE_COMPLETED:
      reason = "job-completed-successfully";
      break;
    default:
      break;
  }
  ippAddString(answer, IPP_TAG_JOB, IPP_CONST_TAG(IPP_TAG_KEYWORD), "job-state-reasons", nullptr,
               reason);
}

}  // namespace

void SaveBeforeAccepting(pappl_system_t *system, const std::string &path) {
  g_path = path;
  g_system.store(system);
}

}  // namespace druvapp

extern "C" ipp_t *ippNewResponse(ipp_t *request) {
  using Function = ipp_t *(*)(ipp_t *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippNewResponse"));
  ipp_t *answer = real(request);
  druvapp::t_answer = answer;
  druvapp::t_operation = request ? druvapp::OperationOf(request) : IPP_OP_CUPS_INVALID;
  druvapp::t_resource = druvapp::MakesJob(druvapp::t_operation) ? druvapp::ResourceOf(request) : "";
  return answer;
}

extern "C" size_t ippLength(ipp_t *ipp) {
  using Function = size_t (*)(ipp_t *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "ippLength"));
  if (ipp && ipp == druvapp::t_answer) {
    druvapp::t_answer = nullptr;
    if (druvapp::ShowsJobs(druvapp::t_operation)) {
      druvapp::ShowClientTypes(ipp);
    }
    pappl_system_t *system = druvapp::g_system.load();
    if (system && druvapp::MakesJob(druvapp::t_operation)) {
      druvapp::SaveBeforeAnswer(system, ipp);
      druvapp::AddStateReasons(ipp);
    }
  }
  return real(ipp);
}
