// The fault: PAPPL 1.3.1 decides to make a new session key (the web forms'
// token) before it takes the key's lock, and a new system has none: the
// clients that first ask at once each make one, and the forms all but the
// last were given are refused as "Invalid form submission.".
//
// The fix: the key is asked for once before the system runs, so it is
// there (a new one is made a day later, the same race, then far less
// likely).
//
// The test: SessionKey.ClientsAskingAtOnceAfterTheStartGetOneKey
// (tests/app/hooks_test.cpp) fails without it, in every run.
//
// Upstream: no upstream fix known.
#include "pappl13/pappl13.h"

namespace druvapp {

void PrimeSessionKey(pappl_system_t *system) {
  char key[65];
  papplSystemGetSessionKey(system, key, sizeof key);
}

}  // namespace druvapp
