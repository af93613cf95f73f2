// One run per job.  PAPPL 1.3 can start one job in two threads at once: its
// check for a running job is made outside its printer lock, so a job that
// is just being started can be started again by a second thread (a new job
// arriving while another ends).  The first run of a job prints it; a later
// run prints nothing, waits for the first to end and reports its outcome,
// so that the job's final state is the one of the run that printed.
#pragma once

#include <pappl/pappl.h>

namespace druvapp {

class JobRun {
 public:
  explicit JobRun(pappl_job_t *job);
  // The first run records its outcome (false unless Succeeded was called).
  ~JobRun();
  JobRun(const JobRun &) = delete;
  JobRun &operator=(const JobRun &) = delete;

  // True for the job's first run.
  bool first() const { return first_; }
  // For a later run: waits until the first has ended; its outcome.
  bool FirstOutcome() const;
  void Succeeded() { ok_ = true; }

 private:
  pappl_job_t *job_;
  bool first_ = false;
  bool ok_ = false;
};

// True while this thread is inside a JobRun of some job.
bool InJobRun();

// papplSystemAddMIMEFilter with the filter run once per job.
void AddJobFilter(pappl_system_t *system, const char *source, const char *destination,
                  pappl_mime_filter_cb_t filter);

}  // namespace druvapp
