// Every request's values checked before PAPPL acts on it (see
// server/request-values.h), and every printer default before PAPPL stores
// it.  The rules are the app's; pappl13/request-read.cpp and
// pappl13/driver-defaults.cpp reach them where PAPPL offers no hook.
#pragma once

#include <pappl/pappl.h>

#include <optional>
#include <string>

namespace druvapp {

// Checks the requests this system's clients send from now on.
void InstallDoor(pappl_system_t *system);

// The check of a request just read from a client: one with a value the
// printer does not support gets an operation code of the app's own, which
// AnswerRefusedRequest answers naming every such attribute, so that
// nothing of it is stored or queued.  What a Set-Printer-Attributes carries
// for the app is taken out of it, for ApplyPendingChanges.
void CheckRequest(http_t *http, ipp_t *request);

// The operation callback's part: true when the client's request was one
// CheckRequest refused, and has been answered.
bool AnswerRefusedRequest(pappl_client_t *client);

// Sets what this thread's request carried for the app (the tear offset,
// the sizes at hand, saved sizes), once PAPPL has found its client allowed
// to change the printer: reading comes before any authorization.
void ApplyPendingChanges(pappl_client_t *client);

// Logs a request refused as it was read, its collections nested too deep.
void LogNestedTooDeep(http_t *http);

// A printer default refused on its way in: the setting, its value and what
// fits instead (" (from 0 to 100)", or "").
struct DefaultRefusal {
  std::string field;  // "druv-mark-height"
  std::string value;  // "3000"
  std::string allowed;
};

// The first of a printer's defaults that the printer does not support;
// nothing for a printer that is not one of the app's (yet).
std::optional<DefaultRefusal> DefaultsProblem(pappl_printer_t *printer,
                                              const pappl_pr_driver_data_t &data, int num_vendor,
                                              cups_option_t *vendor);

}  // namespace druvapp
