// The fault: a job that was being printed when the server died is queued
// again at the next start (pappl13/state-file.cpp), and PAPPL 1.3.1 keeps no
// count of such starts: a job that ends the server whenever it runs would
// end it at every start.
//
// The fix: the jobs being processed are kept in a file beside the state
// ("druv-printer-app.state.R"), noted by each job's thread
// (pappl13/next-job.cpp); a restart queues again a job that was being
// processed when the server died, and aborts one that was being processed
// at the last two ends in a row (job-state-reasons aborted-by-system, and
// the log says why).  A shutdown that completes removes the file: only
// crashes count.
//
// The test: CrashedTwice.AJobBeingPrintedAtTwoCrashesInARowIsAbortedNotRunAgain
// fails without it.
//
// Upstream: no upstream fix known.
#include "pappl13/crashing-jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "druv/raii.h"

namespace druvapp {
namespace {

using JobKey = std::pair<int, int>;  // printer id, job id

struct Running {
  std::mutex mutex;
  std::string path;  // empty until the state is loaded
  // Crashes each job of the last start was running at (1), and those
  // found at two (to be aborted).
  std::map<JobKey, int> crashes;
  std::set<JobKey> now;  // being processed
};

Running &g_running = *new Running;

// Under the mutex: the file names each job being processed with the
// crashes it was running at before.  Written to a new file and renamed, so
// that a crash while it is written leaves the last whole one; a crash of
// the process (not of the machine) keeps what write() took, so no sync.
void WriteLocked() {
  if (g_running.path.empty()) {
    return;
  }
  std::string text;
  for (const JobKey &job : g_running.now) {
    const auto found = g_running.crashes.find(job);
    text += std::to_string(job.first) + " " + std::to_string(job.second) + " " +
            std::to_string(found == g_running.crashes.end() ? 0 : found->second) + "\n";
  }
  const std::string temp = g_running.path + ".N";
  const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (close(fd) == 0 && ok) {
    std::rename(temp.c_str(), g_running.path.c_str());
  } else {
    unlink(temp.c_str());
  }
}

}  // namespace

void LoadRunningJobs(const std::string &state_path) {
  const std::lock_guard hold(g_running.mutex);
  g_running.path = state_path + ".R";
  g_running.crashes.clear();
  g_running.now.clear();
  if (const UniqueFile file{std::fopen(g_running.path.c_str(), "r")}) {
    int printer = 0, job = 0, before = 0;
    while (std::fscanf(file.get(), "%d %d %d", &printer, &job, &before) == 3) {
      if (printer > 0 && job > 0 && before >= 0 && before < 2) {
        g_running.crashes[{printer, job}] = before + 1;
      }
    }
  }
  WriteLocked();
}

bool CrashedTwice(int printer_id, int job_id) {
  const std::lock_guard hold(g_running.mutex);
  const auto found = g_running.crashes.find({printer_id, job_id});
  return found != g_running.crashes.end() && found->second >= 2;
}

void JobStarted(int printer_id, int job_id) {
  const std::lock_guard hold(g_running.mutex);
  g_running.now.insert({printer_id, job_id});
  WriteLocked();
}

void JobEnded(int printer_id, int job_id) {
  const std::lock_guard hold(g_running.mutex);
  g_running.now.erase({printer_id, job_id});
  g_running.crashes.erase({printer_id, job_id});
  WriteLocked();
}

void ForgetRunningJobs() {
  const std::lock_guard hold(g_running.mutex);
  if (!g_running.path.empty()) {
    unlink(g_running.path.c_str());
  }
  g_running.path.clear();
}

}  // namespace druvapp
