// The fault: PAPPL 1.3.1 refuses the tear offset under its own name and
// knows neither sizes at hand nor saved sizes, so the app takes them out of
// a Set-Printer-Attributes as the request is read (server/requests.h), and
// reading comes before any authorization; PAPPL offers no hook between
// finding a client allowed and changing the printer.  Set at once, they
// were another local user's to change without a login.
//
// The fix: the program's own papplClientIsAuthorized, which
// Set-Printer-Attributes asks before it changes anything: PAPPL's own
// answer, and on its yes what the request carried for the app is set
// (ApplyPendingChanges), before PAPPL sets the rest, which may name a saved
// size.
//
// The test: Rights.AnotherLocalUserCannotChangeTheBlocksOrPauseThePrinter
// (another user's tear offset is refused, the owner's taken).
//
// Upstream: no upstream fix known.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include "server/requests.h"

extern "C" http_status_t papplClientIsAuthorized(pappl_client_t *client) {
  using Function = http_status_t (*)(pappl_client_t *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "papplClientIsAuthorized"));
  const http_status_t status = real(client);
  if (status == HTTP_STATUS_CONTINUE && client) {
    druvapp::ApplyPendingChanges(client);
  }
  return status;
}
