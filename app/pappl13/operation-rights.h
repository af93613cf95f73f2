// Cancel-My-Jobs and Identify-Printer answered by the app, with their
// rights (operation-rights.cpp says why).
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
