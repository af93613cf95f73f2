// The jobs being processed, kept in a file beside the state
// ("druv-printer-app.state.R"), so that a job that ends the server every
// time it runs cannot end it for ever: a restart queues again a job that
// was being processed when the server died, and aborts one that was being
// processed at the last two ends in a row (job-state-reasons
// aborted-by-system, and the log says why).  A shutdown that completes
// removes the file: only crashes count.
#pragma once

#include <pappl/pappl.h>

#include <string>

namespace druvapp {

// Reads the file beside the state at `state_path` (before the state is
// loaded) and empties it: nothing runs yet.
void LoadRunningJobs(const std::string &state_path);

// True when the job was being processed at this crash and at the one
// before it: it is not to run again.
bool CrashedTwice(int printer_id, int job_id);

// A job's processing begins and ends (its thread, see pappl13/next-job.cpp).
void JobStarted(int printer_id, int job_id);
void JobEnded(int printer_id, int job_id);

// The server shuts down as it should.
void ForgetRunningJobs();

}  // namespace druvapp
