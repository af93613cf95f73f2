// The fault: PAPPL 1.3.1's papplSystemSaveState asks to remove the
// attributes file of every ended job in the history, on every save
// (papplJobOpenFile with "x": an access of the spool folder and an unlink
// each), long after the first save removed it: with 1000 ended jobs each
// save made 1000 needless unlinks and as many accesses, and a history may
// hold 100,000.
//
// The fix: the program's papplJobOpenFile stands in front of PAPPL's.  A
// job's file once found removed (unlinked, or not there) is not asked for
// again until something writes it anew (papplJobOpenFile with "w": PAPPL's
// save of a job not yet ended, the app's record of an accepted job).
// Nothing else writes these files, so a file skipped is one that is not
// there.  bench/job-syscalls counts the calls.
//
// The test: AppHistory.AnEndedJobsAttributesFileIsRemovedByOneSave fails
// without it; AppHistory.FiveThousandJobsKeepMemoryAndStateFlat finds no
// job's file left behind with it; EndedJobFiles.RunsOfIdsHoldWhatASetHolds
// (hooks_test.cpp, linked with this file) checks the runs of ids.
//
// Upstream: no upstream fix known.
#include "pappl13/ended-job-files.h"

#include <dlfcn.h>
#include <pappl/pappl.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <mutex>

namespace druvapp {

bool IdRuns::Has(int id) const {
  auto after = runs_.upper_bound(id);
  return after != runs_.begin() && std::prev(after)->second >= id;
}

void IdRuns::Add(int id) {
  if (Has(id)) {
    return;
  }
  auto after = runs_.upper_bound(id);
  const bool joins_before = after != runs_.begin() && std::prev(after)->second == id - 1;
  const bool joins_after = after != runs_.end() && after->first == id + 1;
  if (joins_before && joins_after) {
    std::prev(after)->second = after->second;
    runs_.erase(after);
  } else if (joins_before) {
    std::prev(after)->second = id;
  } else if (joins_after) {
    const int last = after->second;
    runs_.erase(after);
    runs_[id] = last;
  } else {
    runs_[id] = id;
  }
}

void IdRuns::Remove(int id) {
  auto after = runs_.upper_bound(id);
  if (after == runs_.begin() || std::prev(after)->second < id) {
    return;
  }
  const auto run = std::prev(after);
  const int first = run->first;
  const int last = run->second;
  runs_.erase(run);
  if (first < id) {
    runs_[first] = id - 1;
  }
  if (id < last) {
    runs_[id + 1] = last;
  }
}

}  // namespace druvapp

namespace {

struct Gone {
  std::mutex mutex;
  std::map<int, druvapp::IdRuns> printers;  // by printer id
};

Gone &GoneFiles() {
  static auto &gone = *new Gone;  // lives to the process's end
  return gone;
}

}  // namespace

extern "C" int papplJobOpenFile(pappl_job_t *job, char *fname, size_t fnamesize,
                                const char *directory, const char *ext, const char *mode) {
  using Function = int (*)(pappl_job_t *, char *, size_t, const char *, const char *, const char *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "papplJobOpenFile"));
  const bool attributes = job && ext && mode && std::strcmp(ext, "ipp") == 0;
  if (!attributes || (std::strcmp(mode, "x") != 0 && std::strcmp(mode, "w") != 0)) {
    return real(job, fname, fnamesize, directory, ext, mode);
  }
  const int printer = papplPrinterGetID(papplJobGetPrinter(job));
  const int id = papplJobGetID(job);
  // The file's call is made with the lock held, so that a write and a
  // removal of one job's file are known in the order they happened.
  Gone &gone = GoneFiles();
  const std::lock_guard hold(gone.mutex);
  druvapp::IdRuns &runs = gone.printers[printer];
  if (std::strcmp(mode, "w") == 0) {
    runs.Remove(id);
    return real(job, fname, fnamesize, directory, ext, mode);
  }
  if (runs.Has(id)) {
    if (fname && fnamesize > 0) {
      *fname = '\0';
    }
    return 0;
  }
  errno = 0;
  const int removed = real(job, fname, fnamesize, directory, ext, mode);
  if (removed == 0 || errno == ENOENT) {
    runs.Add(id);
  }
  return removed;
}
