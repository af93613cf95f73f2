// Every request's values checked before PAPPL acts on it (see validate.h).
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// Checks the requests this system's clients send from now on.
void InstallDoor(pappl_system_t *system);

// Called as PAPPL gives a client's request its IPP status: a successful
// Set-Printer-Attributes (which PAPPL answers only once the client may
// change the printer) sets the tear offset its request carried.
void SetTearOffsetOnSuccess(pappl_client_t *client, ipp_status_t status);

}  // namespace druvapp
