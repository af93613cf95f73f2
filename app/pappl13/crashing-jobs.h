// The jobs being processed, kept on disk so that a job that ends the server
// whenever it runs is aborted, not run a third time (crashing-jobs.cpp).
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
