// Every request's values checked before PAPPL acts on it (see server/request-values.h).
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// Checks the requests this system's clients send from now on.
void InstallDoor(pappl_system_t *system);

}  // namespace druvapp
