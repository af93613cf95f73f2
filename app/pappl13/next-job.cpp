// PAPPL 1.3.1 starts a printer's next job from a check that gets it wrong
// four ways.  One file: the program's own _papplPrinterCheckJobs stands in
// front of the library's, which then never runs (every caller in libpappl
// reaches it through the PLT, the only place that starts a job thread), and
// mends them all.  The job's thread is also where its processing is noted
// on disk (pappl13/crashing-jobs.h), for the restart after a crash.
//
// The fault (lock): the check reads the printer's running job without its
// lock, so a job can be started while another job of the same printer is
// still ending, or started twice.  Two jobs of one printer at once: the one
// ending closes the printer's device (always, for file:// printers), and
// the other, whose start reads the device only after letting go of the
// lock, finds none and is marked completed with nothing printed.  One job
// started twice: the second run ends it again, closes the device under the
// next job and starts yet another thread.
// The fix: each printer has one job thread at a time; a check made while it
// runs is made again once that thread is done.
// The test: AppLoad.EightClientsThreePrintersEveryLabelExactlyOnce (every
// run).
// Upstream: 1.4.5 takes the printer's lock for the check, 368c385.
//
// The fault (order): it starts the first pending job of the printer's list,
// which PAPPL keeps newest first: ten jobs queued behind a busy printer
// print as 1, 10, 9, ..., 2.
// The fix: the job started is the pending one of the highest job-priority,
// then the lowest job id: the order the jobs were accepted in, also after
// a restart.
// The tests: JobOrder.* in tests/app/order_test.cpp
// (JobOrder.JobsQueuedBehindABusyPrinterPrintFirstInFirstOut prints 1, 10,
// 9, ..., 2 with PAPPL's own check).
// Upstream: no release is known to start the oldest job first.
//
// The fault (hold): it releases a job held until a time
// (job-hold-until=night, job-hold-until-time) while that time is still
// ahead, and never once it has come: its comparison is the wrong way round
// (upstream too).
// The fix: a job held until a time is released once that time has come, by
// the check and by a timer that looks every second (StartHoldTimer).
// The tests: HeldUntil.* in tests/app/order_test.cpp
// (HeldUntil.ATimeAheadHoldsUntilThenPrintsOnce prints the held job at once
// with PAPPL's own check).
// Upstream: not fixed (no release is known to fix the comparison).
//
// The fault (document): it starts a job that Create-Job made while the
// printer held new jobs, released before its document came (the server
// ends).
// The fix: such a job waits for its document (see ChooseNextJob).
// The test: Requests.AJobReleasedBeforeItsDocumentWaitsForIt.
// Upstream: no release is known to wait for the document.
#include "pappl13/next-job.h"

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <set>
#include <unordered_map>
#include <vector>

#include "pappl13/crashing-jobs.h"

// Exported by PAPPL 1.3.1's library, not declared in its headers: releases
// a held job (the caller holds the printer's lock for reading and the
// job's for writing, as papplJobRelease does).
extern "C" void _papplJobReleaseNoLock(pappl_job_t *job, const char *username);
// The check PAPPL calls whenever a job may start (defined below).
extern "C" void _papplPrinterCheckJobs(pappl_printer_t *printer);

namespace {

using StartRoutine = void *(*)(void *);

struct PrinterThreads {
  void *job = nullptr;  // the job whose thread runs (PAPPL's record, as a pointer only)
  bool wanted = false;  // a start was held back while it ran
};

std::mutex g_lock;
// By printer; an entry goes once its printer has no job thread.
std::unordered_map<void *, PrinterThreads> &Printers() {
  static auto &printers = *new std::unordered_map<void *, PrinterThreads>;
  return printers;
}
// The ids of the printers that hold a job until a time (under g_lock).
std::set<int> &TimedHolds() {
  static auto &printers = *new std::set<int>;
  return printers;
}

// The job the calling thread runs, if it is a job thread.
thread_local void *t_job = nullptr;

struct JobThread {
  StartRoutine routine;
  void *job;
  pappl_printer_t *printer;
};

StartRoutine JobProcess() {
  static const auto job_process =
      reinterpret_cast<StartRoutine>(dlsym(RTLD_DEFAULT, "_papplJobProcess"));
  return job_process;
}

// PAPPL 1.3.1's printer and job records begin with their lock.
pthread_rwlock_t *LockOf(void *record) { return static_cast<pthread_rwlock_t *>(record); }

// Under g_lock: the printer's job thread (or the check choosing one) is done.
// True when a start was held back meanwhile and nothing started since.
bool EndJobLocked(pappl_printer_t *printer, void *job) {
  const auto found = Printers().find(printer);
  if (found == Printers().end() || found->second.job != job) {
    return false;
  }
  const bool wanted = found->second.wanted;
  Printers().erase(found);
  return wanted;
}

void *RunJob(void *data) {
  const JobThread thread = *static_cast<JobThread *>(data);
  delete static_cast<JobThread *>(data);
  // The job may be gone once the routine returns, the printer too (deleted
  // while its job ran): what is needed afterwards is taken now.
  pappl_system_t *system = papplPrinterGetSystem(thread.printer);
  const int printer_id = papplPrinterGetID(thread.printer);
  const int job_id = papplJobGetID(static_cast<pappl_job_t *>(thread.job));
  t_job = thread.job;
  druvapp::JobStarted(printer_id, job_id);
  void *result = thread.routine(thread.job);
  druvapp::JobEnded(printer_id, job_id);
  t_job = nullptr;
  bool check;
  {
    const std::lock_guard hold(g_lock);
    check = EndJobLocked(thread.printer, thread.job);
  }
  if (check && papplSystemFindPrinter(system, nullptr, printer_id, nullptr) == thread.printer) {
    _papplPrinterCheckJobs(thread.printer);
  }
  return result;
}

// Starts the job's thread (the printer's turn is already the job's).
bool StartJobThread(pappl_printer_t *printer, pappl_job_t *job) {
  auto *data = new (std::nothrow) JobThread{JobProcess(), job, printer};
  pthread_t thread;
  // Without its wrapper the job's thread would never hand its turn back.
  const int status = data ? pthread_create(&thread, nullptr, RunJob, data) : EAGAIN;
  if (status != 0) {
    delete data;
    return false;
  }
  pthread_detach(thread);
  return true;
}

// --- Which job is next ---

struct QueuedJob {
  pappl_job_t *job;
  int id;
  int priority;
  ipp_jstate_t state;
  std::time_t hold_until;  // 0: not held until a time; -1: until a time to come
  bool document;           // its document has come
};

// The windows of the job-hold-until keywords, in local hours: a job held
// until one of them prints once it has begun.
struct HoldWindow {
  const char *name;
  int from;  // first hour
  int to;    // hour it ends (past midnight when lower than `from`)
};
constexpr HoldWindow kHoldWindows[] = {
    {"day-time", 6, 18},      {"evening", 18, 6},    {"night", 18, 6},
    {"second-shift", 16, 24}, {"third-shift", 0, 8},
};

// True when a job held until `name` may print at `now`; false for
// `indefinite` and any name the app does not know.
bool HoldWindowOpen(const char *name, std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  if (std::strcmp(name, "weekend") == 0) {
    return local.tm_wday == 0 || local.tm_wday == 6;
  }
  for (const HoldWindow &window : kHoldWindows) {
    if (std::strcmp(name, window.name) == 0) {
      return window.from < window.to ? local.tm_hour >= window.from && local.tm_hour < window.to
                                     : local.tm_hour >= window.from || local.tm_hour < window.to;
    }
  }
  return false;
}

// Reads what the choice needs of one job, with the job's lock held:
// PAPPL keeps a job's hold in its attributes (job-hold-until's keyword, or
// job-hold-until-time's date) and the job's priority in job-priority.
void AddQueuedJob(pappl_job_t *job, void *data) {
  QueuedJob queued{
      job, papplJobGetID(job), 50, papplJobGetState(job), 0, papplJobGetFilename(job) != nullptr};
  pthread_rwlock_rdlock(LockOf(job));
  if (ipp_attribute_t *priority = papplJobGetAttribute(job, "job-priority")) {
    queued.priority = ippGetInteger(priority, 0);
  }
  if (queued.state == IPP_JSTATE_HELD) {
    const std::time_t now = std::time(nullptr);
    if (ipp_attribute_t *until = papplJobGetAttribute(job, "job-hold-until-time")) {
      queued.hold_until = ippDateToTime(ippGetDate(until, 0));
    } else if (ipp_attribute_t *named = papplJobGetAttribute(job, "job-hold-until")) {
      const char *name = ippGetString(named, 0, nullptr);
      if (name && std::strcmp(name, "indefinite") != 0 && std::strcmp(name, "no-hold") != 0) {
        queued.hold_until = HoldWindowOpen(name, now) ? now : -1;
      }
    }
  }
  pthread_rwlock_unlock(LockOf(job));
  static_cast<std::vector<QueuedJob> *>(data)->push_back(queued);
}

// With the printer's lock held for reading: releases the jobs whose hold
// time has come and returns the job to start next (nullptr for none).
// `timed` tells whether a job is still held until a time.
pappl_job_t *ChooseNextJob(pappl_printer_t *printer, bool *timed) {
  std::vector<QueuedJob> jobs;
  papplPrinterIterateActiveJobs(printer, AddQueuedJob, &jobs, 1, 0);
  const std::time_t now = std::time(nullptr);
  *timed = false;
  for (QueuedJob &queued : jobs) {
    if (queued.hold_until == 0) {
      continue;
    }
    if (queued.hold_until < 0 || queued.hold_until > now) {
      *timed = true;
      continue;
    }
    pthread_rwlock_wrlock(LockOf(queued.job));
    if (papplJobGetState(queued.job) == IPP_JSTATE_HELD) {
      _papplJobReleaseNoLock(queued.job, nullptr);
      papplLogJob(queued.job, PAPPL_LOGLEVEL_INFO,
                  "Released: the time it was held until has come.");
    }
    queued.state = papplJobGetState(queued.job);
    pthread_rwlock_unlock(LockOf(queued.job));
  }
  const QueuedJob *next = nullptr;
  for (const QueuedJob &queued : jobs) {
    // PAPPL 1.3.1 releases a job that Create-Job made while its printer
    // held new jobs along with the others (Release-Held-New-Jobs): started
    // before its document came, it had its format looked up as NULL and the
    // server ended.  Such a job waits, pending, until Send-Document brings
    // the document (whose end checks the printer's jobs again); the others
    // print meanwhile.  Requests.AJobReleasedBeforeItsDocumentWaitsForIt
    // ends the server without this; no upstream fix is known.
    if (queued.state != IPP_JSTATE_PENDING || !queued.document || papplJobIsCanceled(queued.job)) {
      continue;
    }
    if (!next || queued.priority > next->priority ||
        (queued.priority == next->priority && queued.id < next->id)) {
      next = &queued;
    }
  }
  return next ? next->job : nullptr;
}

bool CheckHeldJobs(pappl_system_t *system, void *) {
  std::vector<int> ids;
  {
    const std::lock_guard hold(g_lock);
    ids.assign(TimedHolds().begin(), TimedHolds().end());
  }
  for (const int id : ids) {
    if (pappl_printer_t *printer = papplSystemFindPrinter(system, nullptr, id, nullptr)) {
      _papplPrinterCheckJobs(printer);
    } else {
      const std::lock_guard hold(g_lock);
      TimedHolds().erase(id);
    }
  }
  return true;
}

}  // namespace

extern "C" void _papplPrinterCheckJobs(pappl_printer_t *printer) {
  if (!printer || !JobProcess()) {
    return;
  }
  for (;;) {
    {
      const std::lock_guard hold(g_lock);
      // A job thread looks for the next job only as the last step of
      // ending its own job, after its device is closed: that job no longer
      // counts.
      if (t_job) {
        EndJobLocked(printer, t_job);
      }
      PrinterThreads &threads = Printers()[printer];
      if (threads.job) {
        threads.wanted = true;
        return;
      }
      // The printer's turn is this check's while it chooses.
      threads.job = &threads;
    }
    pappl_job_t *next = nullptr;
    bool timed = false;
    bool started = false;
    if (!papplPrinterIsDeleted(printer) && papplPrinterGetState(printer) != IPP_PSTATE_STOPPED) {
      // Held for reading from the choice to the thread's start: a cancel
      // (which takes it for writing) cannot end the chosen job in between.
      pthread_rwlock_rdlock(LockOf(printer));
      next = ChooseNextJob(printer, &timed);
      if (next) {
        {
          const std::lock_guard hold(g_lock);
          Printers()[printer].job = next;
        }
        papplLogPrinter(printer, PAPPL_LOGLEVEL_DEBUG, "Starting job %d.", papplJobGetID(next));
        started = StartJobThread(printer, next);
      }
      pthread_rwlock_unlock(LockOf(printer));
    }
    bool again;
    {
      const std::lock_guard hold(g_lock);
      if (timed) {
        TimedHolds().insert(papplPrinterGetID(printer));
      } else {
        TimedHolds().erase(papplPrinterGetID(printer));
      }
      if (started) {
        return;
      }
      if (next) {
        papplLogJob(next, PAPPL_LOGLEVEL_ERROR, "Unable to start the job's thread: %s",
                    std::strerror(errno));
      }
      // Nothing started: a check held back meanwhile may have come for a
      // job this one did not see yet.
      again = EndJobLocked(
          printer, next ? static_cast<void *>(next) : static_cast<void *>(&Printers()[printer]));
    }
    if (!again) {
      return;
    }
  }
}

namespace druvapp {

void StartHoldTimer(pappl_system_t *system) {
  papplSystemAddTimerCallback(system, 0, 1, CheckHeldJobs, nullptr);
}

}  // namespace druvapp
