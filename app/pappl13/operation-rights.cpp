// The fault: PAPPL 1.3.1 gets the rights of two IPP operations wrong:
// Cancel-My-Jobs is run as Cancel-Jobs, so any user who may print cancels
// every job of the printer, another user's too; Identify-Printer asks for
// no rights at all, though it acts on the printer.
//
// The fix: the server renames both as it reads the request
// (pappl13/request-read.cpp's ippRead), so that PAPPL hands them to the
// app's operation callback, which answers them with the rights the
// README's table gives.
//
// The tests: Rights.CancelMyJobsCancelsOnlyTheCallersOwnJobs
// (guard_test.cpp) and RightsTable.EveryOperationAsTheReadmeSays
// (rights_test.cpp) fail without it.
//
// Upstream: no upstream fix known for either.
#include "pappl13/operation-rights.h"

#include <string>
#include <string_view>
#include <vector>

#include "server/auth.h"
#include "server/request-values.h"

namespace druvapp {
namespace {

bool Terminal(ipp_jstate_t state) { return state >= IPP_JSTATE_CANCELED; }

const char *StateWord(ipp_jstate_t state) {
  return state == IPP_JSTATE_CANCELED  ? "canceled"
         : state == IPP_JSTATE_ABORTED ? "aborted"
                                       : "completed";
}

void NoteActiveJob(pappl_job_t *job, void *data) {
  static_cast<std::vector<int> *>(data)->push_back(papplJobGetID(job));
}

// The jobs the request names (job-ids), or else every active one.
std::vector<int> NamedJobs(pappl_printer_t *printer, ipp_t *request, bool *named) {
  std::vector<int> ids;
  ipp_attribute_t *list = ippFindAttribute(request, "job-ids", IPP_TAG_ZERO);
  *named = list != nullptr;
  if (list) {
    for (int i = 0; ippGetValueTag(list) == IPP_TAG_INTEGER && i < ippGetCount(list); ++i) {
      ids.push_back(ippGetInteger(list, i));
    }
    return ids;
  }
  papplPrinterIterateActiveJobs(printer, NoteActiveJob, &ids, 1, 0);
  return ids;
}

// Cancel-My-Jobs: the caller's own active jobs, or those of job-ids when
// every one of them is the caller's and still active; a list naming
// another user's job cancels nothing.
void CancelMyJobs(pappl_client_t *client) {
  std::string user;
  if (!AuthorizePrintClient(client, &user)) {
    return;
  }
  pappl_printer_t *printer = papplClientGetPrinter(client);
  ipp_t *request = papplClientGetRequest(client);
  bool named = false;
  const std::vector<int> ids = NamedJobs(printer, request, &named);
  ipp_attribute_t *list = named ? ippFindAttribute(request, "job-ids", IPP_TAG_ZERO) : nullptr;
  if (list && (ippGetValueTag(list) != IPP_TAG_INTEGER || ids.empty())) {
    papplClientRespondIPPUnsupported(client, list);
    papplClientRespondIPP(client, IPP_STATUS_ERROR_BAD_REQUEST, "Bad job-ids value.");
    return;
  }
  std::vector<pappl_job_t *> mine;
  for (const int id : ids) {
    pappl_job_t *job = papplPrinterFindJob(printer, id);
    const char *owner = job ? papplJobGetUsername(job) : nullptr;
    const bool own = job && user == (owner ? owner : "");
    if (named && !job) {
      papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_FOUND, "Job #%d does not exist.", id);
      return;
    }
    if (named && !own) {
      papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_POSSIBLE,
                            "Job #%d is owned by another user.", id);
      return;
    }
    if (named && Terminal(papplJobGetState(job))) {
      papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_POSSIBLE,
                            "Job #%d is already %s - can't cancel.", id,
                            StateWord(papplJobGetState(job)));
      return;
    }
    if (own && !Terminal(papplJobGetState(job))) {
      mine.push_back(job);
    }
  }
  for (pappl_job_t *job : mine) {
    papplJobCancel(job);
  }
  papplLogClient(client, PAPPL_LOGLEVEL_INFO, "Canceled %d job(s) of \"%s\".",
                 static_cast<int>(mine.size()), user.c_str());
  papplClientRespondIPP(client, IPP_STATUS_OK, nullptr);
}

pappl_identify_actions_t IdentifyAction(std::string_view word) {
  return word == "display" ? PAPPL_IDENTIFY_ACTIONS_DISPLAY
         : word == "flash" ? PAPPL_IDENTIFY_ACTIONS_FLASH
         : word == "sound" ? PAPPL_IDENTIFY_ACTIONS_SOUND
         : word == "speak" ? PAPPL_IDENTIFY_ACTIONS_SPEAK
                           : PAPPL_IDENTIFY_ACTIONS_NONE;
}

// Identify-Printer: what the printer page's Identify button needs, then
// what PAPPL would do.
void IdentifyPrinter(pappl_client_t *client) {
  const http_status_t status = papplClientIsAuthorized(client);
  if (status != HTTP_STATUS_CONTINUE) {
    papplClientRespond(client, status, nullptr, nullptr, 0, 0);
    return;
  }
  pappl_printer_t *printer = papplClientGetPrinter(client);
  pappl_pr_driver_data_t data;
  papplPrinterGetDriverData(printer, &data);
  if (data.identify_cb) {
    ipp_t *request = papplClientGetRequest(client);
    pappl_identify_actions_t actions = data.identify_default;
    if (ipp_attribute_t *attr = ippFindAttribute(request, "identify-actions", IPP_TAG_KEYWORD)) {
      actions = PAPPL_IDENTIFY_ACTIONS_NONE;
      for (int i = 0; i < ippGetCount(attr); ++i) {
        actions = static_cast<pappl_identify_actions_t>(
            actions | IdentifyAction(ippGetString(attr, i, nullptr)));
      }
    }
    ipp_attribute_t *message = ippFindAttribute(request, "message", IPP_TAG_TEXT);
    data.identify_cb(printer, actions, message ? ippGetString(message, 0, nullptr) : nullptr);
  }
  papplClientRespondIPP(client, IPP_STATUS_OK, nullptr);
}

}  // namespace

void TakeOverOperation(http_t *http, ipp_t *request) {
  // Only requests a client sent to this server: a response read by the
  // same library has neither state nor a target.
  const http_state_t state = httpGetState(http);
  if (state != HTTP_STATE_POST_RECV && state != HTTP_STATE_POST_SEND) {
    return;
  }
  // A number: a client's code outside ipp_op_t is undefined as the enum.
  const int op = OperationOf(request);
  if (op == IPP_OP_CANCEL_MY_JOBS) {
    ippSetOperation(request, kOwnCancelMyJobs);
  } else if (op == IPP_OP_IDENTIFY_PRINTER) {
    ippSetOperation(request, kOwnIdentifyPrinter);
  }
}

bool AnswerTakenOperation(pappl_client_t *client) {
  const int op = OperationOf(papplClientGetRequest(client));
  if (op != kOwnCancelMyJobs && op != kOwnIdentifyPrinter) {
    return false;
  }
  if (!papplClientGetPrinter(client)) {
    papplClientRespondIPP(client, IPP_STATUS_ERROR_NOT_FOUND, "No printer found.");
  } else if (op == kOwnCancelMyJobs) {
    CancelMyJobs(client);
  } else {
    IdentifyPrinter(client);
  }
  return true;
}

}  // namespace druvapp
