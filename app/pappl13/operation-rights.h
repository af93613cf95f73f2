// IPP operations whose rights PAPPL 1.3 gets wrong, answered by the app:
// - Cancel-My-Jobs is run as Cancel-Jobs, so any user who may print
//   cancels every job of the printer, another user's too;
// - Identify-Printer asks for no rights at all, though it acts on the
//   printer.
// The server renames both as it reads the request (pappl13/request-read.cpp's ippRead), so
// that PAPPL hands them to the app's operation callback.  Tests: Rights.
// CancelMyJobsCancelsOnlyTheCallersOwnJobs (guard_test.cpp) and
// RightsTable.EveryOperationAsTheReadmeSays (rights_test.cpp) fail without
// it.  No upstream release is known to fix either.
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// The codes the two operations travel under inside the server.
constexpr ipp_op_t kOwnCancelMyJobs = static_cast<ipp_op_t>(0x6E00 + IPP_OP_CANCEL_MY_JOBS);
constexpr ipp_op_t kOwnIdentifyPrinter = static_cast<ipp_op_t>(0x6E00 + IPP_OP_IDENTIFY_PRINTER);

// Renames a client's request of either operation to the app's code.
void TakeOverOperation(http_t *http, ipp_t *request);

// The operation callback's part: true when the request was one of them and
// has been answered.
bool AnswerTakenOperation(pappl_client_t *client);

}  // namespace druvapp
