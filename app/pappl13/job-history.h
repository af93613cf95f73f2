// The history of ended jobs, held to each printer's MaxCompletedJobs (the
// program's pappl13/job-history.cpp says why PAPPL 1.3.1 alone does not).
#pragma once

#include <pappl/pappl.h>

#include <cstddef>

namespace druvapp {

// The largest bound a server option may set: each ended job keeps a few
// kilobytes of memory and a line in every save.
constexpr int kMostCompletedJobs = 100000;

// In the program only (pappl13/job-history.cpp).
// Removes each printer's oldest ended jobs beyond its bound, but none that
// ended in the last moment; the number removed.  Takes the system's lock
// and tries each printer's for writing: not to be called with any of
// PAPPL's locks held.
std::size_t TrimHistory(pappl_system_t *system);
// A job of the printer has ended: a thread of its own trims the printer's
// history a moment later.  Takes no lock of PAPPL's (its caller may hold
// some).
void NoteJobEnded(pappl_system_t *system, int printer_id, int job_id);
// Before PAPPL deletes a system that has stopped: the trims stopped, the
// last save made and in place (CloseStateKeeping).  The program's
// papplSystemDelete calls it.
void FinishStateBeforeDelete(pappl_system_t *system);

}  // namespace druvapp
