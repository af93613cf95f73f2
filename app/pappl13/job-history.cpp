// The history's bound and the last save, on calls PAPPL 1.3.1 makes through
// the dynamic linker.  Two faults in one file: the trims and the last save
// run in the same threads of the app's own, and the last save must come
// after the last trim.
//
// The fault (bound): PAPPL 1.3.1 keeps far more ended jobs than a printer's
// MaxCompletedJobs: its clean-up walks a printer's ended jobs newest first
// and stops at the first one that ended less than a minute ago, so while
// jobs keep coming it removes none (the server's memory and every save grow
// with each job), and after a quiet minute it removes the newest beyond the
// bound and keeps the oldest.
// The fix: the app trims each printer's history itself, a quarter of a
// second after its jobs end and before every whole save: the oldest ended
// jobs beyond the bound go, with the attributes file the app wrote for
// them, and PAPPL's own removal of a job from its list frees the job and
// its document.  A job that ended in the last quarter second stays, for the
// client still asking how it ended.  PAPPL keeps a printer's job lists
// private; its count accessors read them through libcups' cupsArrayCount,
// and the program's own stands in front of it to learn which lists they are
// (as pappl13/attribute-cursor.cpp learns a job's attribute set).
// The tests: AppHistory.FiveThousandJobsKeepMemoryAndStateFlat and
// AppHistory.TheBoundIsAServerOptionTheStateKeeps fail without it (the
// history grows).
// Upstream: no upstream fix known.
//
// The fault (last save): the whole saves and the trims run in threads of
// the app's own (pappl13/state-file.h), which must not touch the system once
// PAPPL deletes it, and PAPPL's main loop ends with papplSystemDelete.
// The fix: the program's own papplSystemDelete
// (pappl13/client-connections.cpp) calls FinishStateBeforeDelete first, so
// that no trim runs on and the last save is made and in place.
// The test: AppHistory.AChangeJustBeforeShutdownIsSaved fails without it (a
// change of the last second is lost at a stop).
// Upstream: no upstream fix known.
#include <cups/array.h>
#include <dlfcn.h>
#include <pappl/pappl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "pappl13/job-history.h"
#include "pappl13/state-file.h"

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

using Clock = std::chrono::steady_clock;

// A job stays this long after its end, whatever the bound: the client that
// printed it still asks how it ended.
constexpr auto kSettle = std::chrono::milliseconds(250);
// Tries at the printers whose lock others hold, a moment apart.
constexpr int kTries = 50;
constexpr auto kBusyAgain = std::chrono::milliseconds(5);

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

// A printer's jobs that ended in the last moments, in the order they ended,
// and when it is to be trimmed next.
struct Ends {
  std::deque<std::pair<int, Clock::time_point>> recent;
  bool pending = false;
  Clock::time_point due;
};

struct Trimmer {
  std::mutex mutex;
  std::condition_variable wake;
  pappl_system_t *system = nullptr;
  bool started = false;
  bool closed = false;
  std::map<int, Ends> printers;  // by printer id
  std::mutex turn;               // one pass at the printers at a time
};

// Never destroyed, as the state's writer.
Trimmer &g_trimmer = *new Trimmer;

// The jobs of the printer that ended less than kSettle ago; the time the
// oldest of them settles, when there is one.
std::set<int> RecentEnds(int printer_id, Clock::time_point now, Clock::time_point *settles) {
  std::lock_guard<std::mutex> lock(g_trimmer.mutex);
  std::set<int> recent;
  const auto found = g_trimmer.printers.find(printer_id);
  if (found == g_trimmer.printers.end()) {
    return recent;
  }
  auto &ends = found->second.recent;
  while (!ends.empty() && ends.front().second + kSettle <= now) {
    ends.pop_front();
  }
  for (const auto &[job, at] : ends) {
    recent.insert(job);
  }
  if (!ends.empty() && settles) {
    *settles = ends.front().second + kSettle;
  }
  return recent;
}

// With the printer's lock held for writing, as PAPPL's own clean-up does.
// The oldest jobs beyond the bound go, but none of the recent.
std::size_t TrimLocked(const JobLists &lists, int bound, const std::set<int> &recent) {
  const int count = cupsArrayCount(lists.completed);
  std::vector<pappl_job_t *> gone;
  for (int i = count - 1; i >= 0 && count - static_cast<int>(gone.size()) > bound; --i) {
    auto *job = static_cast<pappl_job_t *>(cupsArrayIndex(lists.completed, i));
    if (job && recent.count(papplJobGetID(job)) == 0) {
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

enum class Trimmed { kDone, kBusy, kRecentLeft };

// With the system's lock held: the printer's lock is only tried, so that
// no lock is waited for while another is held.
Trimmed TrimPrinter(pappl_printer_t *printer, std::size_t *removed, Clock::time_point *settles) {
  const int bound = papplPrinterGetMaxCompletedJobs(printer);
  const JobLists lists = ListsOf(printer);
  // A bound of 0 is PAPPL's "keep every job".
  if (bound <= 0 || !lists.all || !lists.completed || cupsArrayCount(lists.completed) <= bound) {
    return Trimmed::kDone;
  }
  if (pthread_rwlock_trywrlock(LockOf(printer)) != 0) {
    return Trimmed::kBusy;
  }
  // Read with the lock held: PAPPL tells of a job's end and puts it among
  // the ended jobs with the printer's lock held.
  const std::set<int> recent = RecentEnds(papplPrinterGetID(printer), Clock::now(), settles);
  *removed += TrimLocked(lists, bound, recent);
  const bool over = cupsArrayCount(lists.completed) > bound;
  pthread_rwlock_unlock(LockOf(printer));
  return over && !recent.empty() ? Trimmed::kRecentLeft : Trimmed::kDone;
}

void Log(pappl_system_t *system, std::size_t removed) {
  if (removed > 0) {
    papplLog(system, PAPPL_LOGLEVEL_DEBUG, "Removed %u ended jobs from the history.",
             static_cast<unsigned>(removed));
  }
}

// The thread that trims a printer's history a moment after its jobs end.
void Trim() {
  std::unique_lock<std::mutex> lock(g_trimmer.mutex);
  for (;;) {
    Clock::time_point next = Clock::time_point::max();
    for (const auto &[id, ends] : g_trimmer.printers) {
      if (ends.pending) {
        next = std::min(next, ends.due);
      }
    }
    if (g_trimmer.closed) {
      return;
    }
    if (next == Clock::time_point::max()) {
      g_trimmer.wake.wait(lock);
      continue;
    }
    if (Clock::now() < next) {
      g_trimmer.wake.wait_until(lock, next);
      continue;
    }
    std::vector<int> due;
    for (auto &[id, ends] : g_trimmer.printers) {
      if (ends.pending && ends.due <= Clock::now()) {
        ends.pending = false;
        due.push_back(id);
      }
    }
    pappl_system_t *system = g_trimmer.system;
    lock.unlock();
    std::vector<std::pair<int, Clock::time_point>> again;
    {
      std::lock_guard<std::mutex> turn(g_trimmer.turn);
      bool closed;
      {
        std::lock_guard<std::mutex> state(g_trimmer.mutex);
        closed = g_trimmer.closed;
      }
      if (!closed) {
        std::size_t removed = 0;
        pthread_rwlock_rdlock(LockOf(system));
        for (const int id : due) {
          pappl_printer_t *printer = papplSystemFindPrinter(system, nullptr, id, nullptr);
          Clock::time_point settles = Clock::now();
          const Trimmed trimmed =
              printer ? TrimPrinter(printer, &removed, &settles) : Trimmed::kDone;
          if (trimmed == Trimmed::kBusy) {
            again.emplace_back(id, Clock::now() + kBusyAgain);
          } else if (trimmed == Trimmed::kRecentLeft) {
            again.emplace_back(id, settles);
          }
        }
        pthread_rwlock_unlock(LockOf(system));
        Log(system, removed);
      }
    }
    lock.lock();
    for (const auto &[id, at] : again) {
      Ends &ends = g_trimmer.printers[id];
      ends.due = ends.pending ? std::min(ends.due, at) : at;
      ends.pending = true;
    }
    // A printer that is gone leaves its entry once nothing of it waits.
    for (auto it = g_trimmer.printers.begin(); it != g_trimmer.printers.end();) {
      it = !it->second.pending && it->second.recent.empty() ? g_trimmer.printers.erase(it)
                                                            : std::next(it);
    }
  }
}

}  // namespace

void NoteJobEnded(pappl_system_t *system, int printer_id, int job_id) {
  {
    std::lock_guard<std::mutex> lock(g_trimmer.mutex);
    if (g_trimmer.closed) {
      return;
    }
    if (!g_trimmer.started) {
      g_trimmer.system = system;
      // Never joined: it ends with the system (StopTrimming).
      std::thread(Trim).detach();
      g_trimmer.started = true;
    }
    const Clock::time_point now = Clock::now();
    Ends &ends = g_trimmer.printers[printer_id];
    ends.recent.emplace_back(job_id, now);
    if (!ends.pending) {
      ends.pending = true;
      ends.due = now + kSettle;
    }
  }
  g_trimmer.wake.notify_all();
}

std::size_t TrimHistory(pappl_system_t *system) {
  std::size_t removed = 0;
  std::set<pappl_printer_t *> busy;
  for (int attempt = 0; attempt < kTries; ++attempt) {
    pthread_rwlock_rdlock(LockOf(system));
    std::vector<pappl_printer_t *> printers;
    papplSystemIteratePrinters(system, Collect, &printers);
    std::set<pappl_printer_t *> still_busy;
    for (pappl_printer_t *printer : printers) {
      if (attempt > 0 && busy.count(printer) == 0) {
        continue;
      }
      if (TrimPrinter(printer, &removed, nullptr) == Trimmed::kBusy) {
        still_busy.insert(printer);
      }
    }
    pthread_rwlock_unlock(LockOf(system));
    busy = std::move(still_busy);
    if (busy.empty()) {
      break;
    }
    usleep(2000);
  }
  Log(system, removed);
  return removed;
}

namespace {

// Before the system goes: no trim touches it after this returns.
void StopTrimming() {
  std::lock_guard<std::mutex> turn(g_trimmer.turn);
  {
    std::lock_guard<std::mutex> lock(g_trimmer.mutex);
    g_trimmer.closed = true;
  }
  g_trimmer.wake.notify_all();
}

}  // namespace

void FinishStateBeforeDelete(pappl_system_t *system) {
  // PAPPL deletes no system that still runs.
  if (system && !papplSystemIsRunning(system)) {
    StopTrimming();
    CloseStateKeeping(system);
  }
}

}  // namespace druvapp
