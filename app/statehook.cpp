// The history's bound and the last save, on two of the calls PAPPL 1.3.1
// makes through the dynamic linker.
//
// PAPPL 1.3.1 keeps far more ended jobs than a printer's MaxCompletedJobs:
// its clean-up walks a printer's ended jobs newest first and stops at the
// first one that ended less than a minute ago, so while jobs keep coming it
// removes none (the server's memory and every save grow with each job), and
// after a quiet minute it removes the newest beyond the bound and keeps the
// oldest.  No release in our list of its faults fixes it.  The app trims each
// printer's history itself before every whole save (TrimHistory): the oldest
// ended jobs beyond the bound go, with the attributes file the app wrote for
// them, and PAPPL's own removal of a job from its list frees the job and its
// document.  A job that ended in the last second or two stays for the client
// still asking about it.  PAPPL keeps a printer's job lists private; its
// count accessors read them through libcups' cupsArrayCount, and the
// program's own stands in front of it to learn which lists they are (as
// attrhook.cpp learns a job's attribute set).  Without it the history grows:
// AppHistory.FiveThousandJobsKeepMemoryAndStateFlat.
//
// The whole saves are written by a thread of the app's own (statefile.h),
// which must not touch the system once PAPPL deletes it: PAPPL's main loop
// deletes it with papplSystemDelete, and the program's own (connections.cpp)
// calls FinishStateBeforeDelete first, so that the last save is made and in
// place.  Without
// it a change of the last second is lost at shutdown:
// AppHistory.AChangeJustBeforeShutdownIsSaved.
#include <cups/array.h>
#include <dlfcn.h>
#include <pappl/pappl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstddef>
#include <ctime>
#include <set>
#include <vector>

#include "history.h"
#include "statefile.h"

namespace {

// Where cupsArrayCount puts the list it is asked about.
thread_local cups_array_t **t_asked = nullptr;

}  // namespace

extern "C" int cupsArrayCount(cups_array_t *a) {
  using Function = int (*)(cups_array_t *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "cupsArrayCount"));
  if (t_asked) {
    *t_asked = a;
  }
  return real(a);
}

namespace druvapp {
namespace {

// A job stays this long after its end, whatever the bound.
constexpr std::time_t kSettleSeconds = 2;
// Tries at a printer whose lock others hold, a moment apart.
constexpr int kTries = 50;

struct JobLists {
  cups_array_t *all = nullptr;        // every job of the printer; removal frees the job
  cups_array_t *completed = nullptr;  // its ended jobs, the newest first
};

JobLists ListsOf(pappl_printer_t *printer) {
  JobLists lists;
  t_asked = &lists.all;
  papplPrinterGetNumberOfJobs(printer);
  t_asked = &lists.completed;
  papplPrinterGetNumberOfCompletedJobs(printer);
  t_asked = nullptr;
  return lists;
}

// PAPPL 1.3.1's system and printer records begin with their lock.
pthread_rwlock_t *LockOf(void *record) { return static_cast<pthread_rwlock_t *>(record); }

void Collect(pappl_printer_t *printer, void *data) {
  static_cast<std::vector<pappl_printer_t *> *>(data)->push_back(printer);
}

// With the printer's lock held for writing, as PAPPL's own clean-up does.
std::size_t TrimLocked(const JobLists &lists, int bound, std::time_t now) {
  const int count = cupsArrayCount(lists.completed);
  std::vector<pappl_job_t *> gone;
  for (int i = count - 1; i >= 0 && count - static_cast<int>(gone.size()) > bound; --i) {
    auto *job = static_cast<pappl_job_t *>(cupsArrayIndex(lists.completed, i));
    if (job && papplJobGetTimeCompleted(job) + kSettleSeconds <= now) {
      gone.push_back(job);
    }
  }
  for (pappl_job_t *job : gone) {
    // The attributes file the app wrote at the job's acceptance ("x"
    // removes it); PAPPL removes it only in a save that finds the job ended.
    char name[1024];
    papplJobOpenFile(job, name, sizeof(name), nullptr, "ipp", "x");
    cupsArrayRemove(lists.completed, job);
    cupsArrayRemove(lists.all, job);
  }
  return gone.size();
}

}  // namespace

std::size_t TrimHistory(pappl_system_t *system) {
  const std::time_t now = std::time(nullptr);
  std::size_t removed = 0;
  std::set<pappl_printer_t *> busy;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    // The system's lock keeps every printer there; a printer's own is only
    // tried, so that no lock is waited for while another is held.
    pthread_rwlock_rdlock(LockOf(system));
    std::vector<pappl_printer_t *> printers;
    papplSystemIteratePrinters(system, Collect, &printers);
    std::set<pappl_printer_t *> still_busy;
    for (pappl_printer_t *printer : printers) {
      if (attempt > 0 && busy.count(printer) == 0) {
        continue;
      }
      const int bound = papplPrinterGetMaxCompletedJobs(printer);
      const JobLists lists = ListsOf(printer);
      // A bound of 0 is PAPPL's "keep every job".
      if (bound <= 0 || !lists.all || !lists.completed ||
          cupsArrayCount(lists.completed) <= bound) {
        continue;
      }
      if (pthread_rwlock_trywrlock(LockOf(printer)) != 0) {
        still_busy.insert(printer);
        continue;
      }
      removed += TrimLocked(lists, bound, now);
      pthread_rwlock_unlock(LockOf(printer));
    }
    pthread_rwlock_unlock(LockOf(system));
    busy = std::move(still_busy);
    if (busy.empty()) {
      break;
    }
    usleep(2000);
  }
  if (removed > 0) {
    papplLog(system, PAPPL_LOGLEVEL_DEBUG, "Removed %zu ended jobs from the history.", removed);
  }
  return removed;
}

void FinishStateBeforeDelete(pappl_system_t *system) {
  // PAPPL deletes no system that still runs.
  if (system && !papplSystemIsRunning(system)) {
    CloseStateKeeping(system);
  }
}

}  // namespace druvapp
