// The program's own start of a printer's next job (pappl13/next-job.cpp): one job
// thread per printer, jobs in the order they were accepted, holds until a
// time kept until then.
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

// A timer of the main loop that releases jobs held until a time once it has
// come (PAPPL 1.3.1 has none that does).
void StartHoldTimer(pappl_system_t *system);

}  // namespace druvapp
