// The state on disk, where PAPPL 1.3.1 loses it or holds everything up.
// Five faults in one file: the fixes share the state's writer, its journal
// and the reach into PAPPL's private locks of the system, its printers and
// jobs (LockOf).  The tests are in tests/app/.
//
// The fault (in place): the state file is rewritten in place: a crash,
// kill -9 or full disk while it is written leaves it cut short.
// The fix: PAPPL's own writer puts the state into a new file, which is
// synced, ended with a mark and renamed over the old one, kept as a backup
// (".O"); on start a file without its end mark is reported as damaged and
// the backup loaded instead.
// The test: DamagedState.BackupIsLoadedAndTheDamageLogged.
// Upstream: not fixed (1.4.11 writes it in place too).
//
// The fault (saves): the whole state is saved in the main loop after every
// change, every ended job with it, and a new job only with the next change:
// a queued job was lost with a crash before it, and with 50 printers saving
// took half of the server's time.
// The fix: each accepted job is a record in a journal beside the state
// (".J<n>"), synced, loaded after it; whole saves are asked for
// (AskForSave) and one for all the changes of a second is written by a
// thread of the app's own.
// The tests: KilledMidJob.RestartPrintsEveryJobAndKeepsThePrinter,
// StateJournal.OnlyRecordsTheStateDoesNotHoldAreLoaded,
// AppHistory.ManyChangesMakeFewSaves.
// Upstream: no upstream fix known.
//
// The fault (queue): queued jobs start after a restart only when another
// job arrives or ends.
// The fix: StartQueuedJobs starts them once the system runs.
// The tests: KilledMidJob.RestartPrintsEveryJobAndKeepsThePrinter,
// JobOrder.TheQueueKeepsItsOrderAfterAKill.
// Upstream: no upstream fix known.
//
// The fault (completed): a job printed whole is saved as completed only
// with the next whole save: after a kill -9 it came back queued without its
// document.
// The fix: its end is a record in the journal before PAPPL ends it
// (SaveJobSent).
// The test: KilledAfterAccepting.JobsTakenWholeStayCompleted.
// Upstream: no upstream fix known.
//
// The fault (lock order): locks taken in two orders (see PrintersLocked
// below): a save or a walk over the printers waits for ever.
// The fix: the app's saves and walks over the printers take them so that no
// cycle can close (ForEachPrinterLocked).
// The test: LockOrder.WalksAndSavesLetAThreadHoldingAPrinterTakeTheSystem
// holds the locks as PAPPL does, each wait bounded.
// Upstream: no upstream fix known.
#include "pappl13/state-file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "druv/cupsfile.h"
#include "pappl13/crashing-jobs.h"
#include "pappl13/job-ids.h"
#include "printers/printer-store.h"

// Exported by PAPPL 1.3.1's library, not declared in its headers: starts a
// printer's next pending job.
extern "C" void _papplPrinterCheckJobs(pappl_printer_t *printer);
// Marks the state changed (takes only PAPPL's configuration mutex).
extern "C" void _papplSystemConfigChanged(pappl_system_t *system);

namespace druvapp {
namespace {

constexpr const char *kEndMark = "# druv-printer-app state end\n";
// The line before the end mark: the journals this state holds all of.
constexpr const char *kJournalMark = "# druv-printer-app journal ";
// How long after a job's arrival its state is saved again.
constexpr int kNewJobSeconds = 5;

std::atomic<std::time_t> g_new_job_until{0};

bool SaveIfNewJobs(pappl_system_t *system, void *) {
  if (std::time(nullptr) <= g_new_job_until.load()) {
    _papplSystemConfigChanged(system);
  }
  return true;
}

// PAPPL 1.3.1's system and printer records begin with their lock.
pthread_rwlock_t *LockOf(void *record) { return static_cast<pthread_rwlock_t *>(record); }

void Collect(pappl_printer_t *printer, void *data) {
  static_cast<std::vector<pappl_printer_t *> *>(data)->push_back(printer);
}

// PAPPL 1.3.1 takes its locks in two orders: a client thread whose document
// it refuses (server-error-busy for a raster while the printer prints, a
// failed spool write) holds its printer's lock for writing and then waits
// for the system's, while papplSystemSaveState and every walk over the
// printers hold the system's and wait for each printer's.  Whatever reads
// all printers therefore takes the system lock and then every printer's
// for reading without waiting, and lets go of all of them and tries again
// whenever a printer's is held.
class PrintersLocked {
 public:
  explicit PrintersLocked(pappl_system_t *system) : system_(system) {
    for (;;) {
      pthread_rwlock_rdlock(LockOf(system_));
      printers_.clear();
      papplSystemIteratePrinters(system_, Collect, &printers_);
      std::size_t held = 0;
      while (held < printers_.size() && pthread_rwlock_tryrdlock(LockOf(printers_[held])) == 0) {
        ++held;
      }
      if (held == printers_.size()) {
        return;
      }
      for (std::size_t i = 0; i < held; ++i) {
        pthread_rwlock_unlock(LockOf(printers_[i]));
      }
      pthread_rwlock_unlock(LockOf(system_));
      usleep(2000);
    }
  }
  ~PrintersLocked() {
    for (pappl_printer_t *printer : printers_) {
      pthread_rwlock_unlock(LockOf(printer));
    }
    pthread_rwlock_unlock(LockOf(system_));
  }
  PrintersLocked(const PrintersLocked &) = delete;
  PrintersLocked &operator=(const PrintersLocked &) = delete;
  const std::vector<pappl_printer_t *> &printers() const { return printers_; }

 private:
  pappl_system_t *system_;
  std::vector<pappl_printer_t *> printers_;
};

}  // namespace

pthread_rwlock_t *PrinterLockOf(pappl_printer_t *printer) { return LockOf(printer); }

namespace {

bool SyncDirectoryOf(const std::string &path) {
  const std::string dir =
      path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return false;
  }
  const bool ok = fsync(fd) == 0;
  close(fd);
  return ok;
}

// Adds the journal line and the end mark and syncs; false with *error set.
bool Seal(const std::string &path, unsigned long covered, std::string *error) {
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) {
    *error = std::strerror(errno);
    return false;
  }
  const std::string tail = kJournalMark + std::to_string(covered) + "\n" + kEndMark;
  bool ok = write(fd, tail.data(), tail.size()) == static_cast<ssize_t>(tail.size());
  ok = fdatasync(fd) == 0 && ok;
  if (!ok) {
    *error = std::strerror(errno);
  }
  ok = close(fd) == 0 && ok;
  if (!ok && error->empty()) {
    *error = std::strerror(errno);
  }
  return ok;
}

bool ReadWhole(const std::string &path, std::string *text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return false;
  }
  std::ostringstream out;
  out << in.rdbuf();
  *text = out.str();
  return true;
}

// Writes text to a new file made from the template (its XXXXXX replaced);
// the file's name, or empty when it could not be written whole.
std::string WriteTemp(std::string name, const std::string &text) {
  const int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    return {};
  }
  bool ok = WriteAll(fd, text.data(), text.size());
  ok = close(fd) == 0 && ok;
  if (!ok) {
    unlink(name.c_str());
    return {};
  }
  return name;
}

std::string TempFolder() {
  const char *dir = std::getenv("TMPDIR");
  return dir && *dir ? dir : "/tmp";
}

// Saves a crash left before they were put in place ("<state>.N<count>").
void RemoveUnfinishedSaves(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".N";
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *entry = readdir(d)) {
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) {
        unlink((dir + "/" + entry->d_name).c_str());
      }
    }
    closedir(d);
  }
}

bool Sealed(const std::string &text) {
  const std::size_t length = std::strlen(kEndMark);
  return text.size() >= length && text.compare(text.size() - length, length, kEndMark) == 0;
}

std::string ValueIn(const std::string &line, const std::string &name);

// A job line's name="value", replaced or added.
void SetValue(std::string *line, const std::string &name, const std::string &value) {
  const std::string key = " " + name + "=\"";
  const std::size_t at = line->find(key);
  const std::size_t end = at == std::string::npos ? at : line->find('"', at + key.size());
  if (end == std::string::npos) {
    *line += key + value + "\"";
  } else {
    line->replace(at + key.size(), end - at - key.size(), value);
  }
}

// A job being processed at the last two crashes (pappl13/crashing-jobs.h) ends aborted
// instead of running a third time.
bool AbortIfCrashedTwice(std::string *line, int printer_id, pappl_system_t *system) {
  const long job_id = std::strtol(ValueIn(*line, "id").c_str(), nullptr, 10);
  const long state = std::strtol(ValueIn(*line, "state").c_str(), nullptr, 10);
  if (state >= IPP_JSTATE_CANCELED || job_id <= 0 || job_id > INT_MAX ||
      !CrashedTwice(printer_id, static_cast<int>(job_id))) {
    return false;
  }
  SetValue(line, "state", std::to_string(IPP_JSTATE_ABORTED));
  SetValue(line, "state_reasons", std::to_string(PAPPL_JREASON_ABORTED_BY_SYSTEM));
  SetValue(line, "completed", std::to_string(std::time(nullptr)));
  papplLog(system, PAPPL_LOGLEVEL_ERROR,
           "Job %d of printer %d was being printed when the server stopped, twice in a row; it "
           "is aborted and not printed again.",
           static_cast<int>(job_id), printer_id);
  return true;
}

// Without the mark, with an interrupted job (state 5, processing) queued
// again (state 3, pending), and one interrupted twice in a row aborted.
std::string Prepared(const std::string &text, pappl_system_t *system) {
  std::istringstream in(text);
  std::string out, line;
  int printer_id = 0;
  while (std::getline(in, line)) {
    if (line + "\n" == kEndMark) {
      continue;
    }
    if (line.rfind("NextJobId ", 0) == 0) {
      // Past every id a client was told of (pappl13/job-ids.h).
      const long next = std::strtol(line.c_str() + 10, nullptr, 10);
      if (const long mark = JobIdMarkAtStart(); next <= mark) {
        line = "NextJobId " + std::to_string(mark + 1);
      }
    }
    if (line.rfind("<Printer ", 0) == 0) {
      printer_id = static_cast<int>(std::strtol(ValueIn(line, "id").c_str(), nullptr, 10));
    }
    if (line.rfind("Job ", 0) == 0 && !AbortIfCrashedTwice(&line, printer_id, system)) {
      if (const std::size_t at = line.find(" state=\"5\""); at != std::string::npos) {
        line.replace(at, 10, " state=\"3\"");
        papplLog(system, PAPPL_LOGLEVEL_WARN,
                 "A job was printing when the server stopped; it is printed again from its start: "
                 "%s",
                 line.c_str());
      }
    }
    out += line + "\n";
  }
  return out;
}

// A job's acceptance writes only that job's record, appended to a journal
// beside the state and synced: a whole save writes every job of the
// history and renames two files.  Each whole save begins a new journal and
// says in its last line which journals it holds; once it is in place those
// are removed.  A start loads the state and then the records of the
// journals it does not hold, oldest first.
// One journal file, shared by the records written to it.  Each record's
// writer waits until a sync that began after its write has ended: one sync
// then covers every record written meanwhile, so that clients printing to
// many printers at once do not take turns at the disk.
struct JournalFile {
  explicit JournalFile(int descriptor) : fd(descriptor) {}
  ~JournalFile() { close(fd); }
  JournalFile(const JournalFile &) = delete;
  JournalFile &operator=(const JournalFile &) = delete;
  const int fd;
  std::atomic<std::uint64_t> written{0};  // records written, counted with the journal held
  std::mutex mutex;
  std::condition_variable done;
  std::uint64_t synced = 0;  // records on disk
  bool syncing = false;
  bool failed = false;
  bool entry_synced = false;  // the file's entry in its folder
};

struct Journal {
  // Held while a record is read and written, and while a whole save
  // begins a new journal at the end of its picture (with every printer
  // held, so that no job is added or ends meanwhile): a record in a journal
  // a save holds is of a job the save holds, and a record in a later
  // journal was read after the save's picture.
  std::mutex mutex;
  unsigned long generation = 1;       // the journal records go to
  std::shared_ptr<JournalFile> file;  // that journal, once opened
};

Journal &g_journal = *new Journal;

std::string JournalName(const std::string &path, unsigned long generation) {
  return path + ".J" + std::to_string(generation);
}

// The journals beside the state, by number.
std::vector<unsigned long> Journals(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string prefix = path.substr(slash == std::string::npos ? 0 : slash + 1) + ".J";
  std::vector<unsigned long> found;
  if (DIR *d = opendir(dir.c_str())) {
    while (const dirent *entry = readdir(d)) {
      const char *name = entry->d_name;
      if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) {
        continue;
      }
      char *end = nullptr;
      const unsigned long number = std::strtoul(name + prefix.size(), &end, 10);
      if (number > 0 && end && *end == '\0') {
        found.push_back(number);
      }
    }
    closedir(d);
  }
  std::sort(found.begin(), found.end());
  return found;
}

void RemoveJournalsThrough(const std::string &path, unsigned long covered) {
  for (const unsigned long number : Journals(path)) {
    if (number <= covered) {
      unlink(JournalName(path, number).c_str());
    }
  }
}

// The journals a state holds, from its last line before the end mark.
unsigned long CoveredJournals(const std::string &text) {
  const std::size_t at = text.rfind(std::string("\n") + kJournalMark);
  if (at == std::string::npos) {
    return 0;
  }
  return std::strtoul(text.c_str() + at + 1 + std::strlen(kJournalMark), nullptr, 10);
}

// ` name="` and the value after it in a line PAPPL wrote, or empty.
std::string ValueIn(const std::string &line, const std::string &name) {
  const std::string key = " " + name + "=\"";
  const std::size_t at = line.find(key);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t end = line.find('"', at + key.size());
  return end == std::string::npos ? std::string()
                                  : line.substr(at + key.size(), end - at - key.size());
}

// Puts a journal's record into the state: the job's line replaces the one
// of the same job in its printer's block, or is added at the block's end,
// and the printer's next job id is raised past it.  A record of a printer
// the state does not hold is dropped.
void ApplyRecord(std::string *text, int printer_id, const std::string &job_line) {
  const std::string job_id = ValueIn(job_line, "id");
  std::istringstream in(*text);
  std::string out, line;
  bool inside = false, placed = false;
  while (std::getline(in, line)) {
    if (line.rfind("<Printer ", 0) == 0) {
      inside = ValueIn(line, "id") == std::to_string(printer_id);
    } else if (inside && line.rfind("NextJobId ", 0) == 0) {
      const long next = std::strtol(line.c_str() + 10, nullptr, 10);
      const long after = std::strtol(job_id.c_str(), nullptr, 10) + 1;
      if (after > next) {
        line = "NextJobId " + std::to_string(after);
      }
    } else if (inside && !placed && line.rfind("Job ", 0) == 0 && ValueIn(line, "id") == job_id) {
      line = job_line;
      placed = true;
    } else if (inside && line == "</Printer>") {
      if (!placed) {
        out += job_line + "\n";
        placed = true;
      }
      inside = false;
    }
    out += line + "\n";
  }
  *text = out;
}

// Adds the records of the journals the state does not hold; later records
// of a job replace its earlier ones.  Journals the state holds are removed.
void ApplyJournals(std::string *text, const std::string &path, pappl_system_t *system) {
  const unsigned long covered = CoveredJournals(*text);
  unsigned long last = covered;
  for (const unsigned long number : Journals(path)) {
    last = std::max(last, number);
    if (number <= covered) {
      unlink(JournalName(path, number).c_str());
      continue;
    }
    std::string journal;
    if (!ReadWhole(JournalName(path, number), &journal)) {
      continue;
    }
    // A record is one line; one cut short by a crash has no line feed and
    // was never acknowledged.
    std::size_t start = 0;
    for (std::size_t end; (end = journal.find('\n', start)) != std::string::npos; start = end + 1) {
      const std::string record = journal.substr(start, end - start);
      char *rest = nullptr;
      const long printer_id = std::strtol(record.c_str(), &rest, 10);
      if (printer_id <= 0 || !rest || std::strncmp(rest, " Job ", 5) != 0 ||
          ValueIn(record, "id").empty()) {
        papplLog(system, PAPPL_LOGLEVEL_WARN, "Ignoring a damaged record in '%s'.",
                 JournalName(path, number).c_str());
        continue;
      }
      ApplyRecord(text, static_cast<int>(printer_id), rest + 1);
    }
  }
  std::lock_guard<std::mutex> lock(g_journal.mutex);
  g_journal.generation = std::max(g_journal.generation, last + 1);
}

// Saves are written by PAPPL in the main loop; syncing and renaming them
// into place takes a thread of its own, so that a slow disk does not keep
// the main loop from taking new connections.  A save that is superseded
// before it was put in place is dropped.
struct StateWriter {
  std::mutex mutex;
  std::condition_variable wake;
  bool started = false;
  std::string pending;  // a written save, not yet synced and in place
  unsigned long pending_number = 0;
  std::string path;
  pappl_system_t *system = nullptr;
  unsigned long count = 0;
  bool busy = false;
  // Saves are numbered in the order they were begun; each holds everything
  // a save of a lower number does.  The highest number tried and the
  // highest put in place tell a waiter whether its save (or a later one)
  // is on disk.
  unsigned long newest = 0;  // the highest number handed to the thread
  unsigned long tried_through = 0;
  unsigned long placed_through = 0;
  unsigned long pending_covered = 0;  // the journals the pending save holds
  std::set<int> pending_printers;     // the printers it holds
  // The printers the state on disk holds: a job of another printer needs a
  // whole save, its record alone would be dropped at the next start.
  std::set<int> saved_printers;
};

// Never destroyed: its thread waits on it until the process ends, and
// destroying a condition variable that a thread waits on blocks exit for
// good (the server would hang after "Shutting down system.").
StateWriter &g_writer = *new StateWriter;

// Whole saves, one at a time (BeginSave).
std::mutex g_save_turn;

// Puts one written save in place; false with *error set.
bool PutInPlace(const std::string &temp, const std::string &path, unsigned long covered,
                std::string *error) {
  bool ok = Seal(temp, covered, error);
  if (ok && access(path.c_str(), F_OK) == 0 && rename(path.c_str(), (path + ".O").c_str()) != 0) {
    *error = std::strerror(errno);
    ok = false;
  }
  if (ok && rename(temp.c_str(), path.c_str()) != 0) {
    *error = std::strerror(errno);
    ok = false;
  }
  if (!ok) {
    unlink(temp.c_str());
    return false;
  }
  SyncDirectoryOf(path);
  RemoveJournalsThrough(path, covered);
  return true;
}

[[noreturn]] void FinishSaves() {
  std::unique_lock<std::mutex> lock(g_writer.mutex);
  for (;;) {
    g_writer.wake.wait(lock, [] { return !g_writer.pending.empty(); });
    const std::string temp = std::move(g_writer.pending);
    const unsigned long number = g_writer.pending_number;
    const unsigned long covered = g_writer.pending_covered;
    std::set<int> printers = std::move(g_writer.pending_printers);
    g_writer.pending.clear();
    const std::string path = g_writer.path;
    pappl_system_t *system = g_writer.system;
    g_writer.busy = true;
    lock.unlock();
    std::string error;
    const bool placed = PutInPlace(temp, path, covered, &error);
    if (!placed) {
      papplLog(system, PAPPL_LOGLEVEL_ERROR,
               "Unable to save the state to '%s' (%s); the last saved state is kept.", path.c_str(),
               error.c_str());
    }
    lock.lock();
    g_writer.tried_through = number;
    if (placed) {
      g_writer.placed_through = number;
      g_writer.saved_printers = std::move(printers);
    }
    g_writer.busy = false;
    g_writer.wake.notify_all();
  }
}

}  // namespace

void NoteJobCreated() { g_new_job_until = std::time(nullptr) + kNewJobSeconds; }

void SaveNewJobs(pappl_system_t *system) {
  papplSystemAddTimerCallback(system, 0, 1, SaveIfNewJobs, nullptr);
}

void ForEachPrinterLocked(pappl_system_t *system,
                          const std::function<void(pappl_printer_t *)> &read) {
  PrintersLocked locked(system);
  for (pappl_printer_t *printer : locked.printers()) {
    read(printer);
  }
}

namespace {

// With the journal held: what a failed write or sync left at the
// journal's end would join the next record, which goes to a new journal.
void RetireJournalLocked() {
  g_journal.file.reset();
  ++g_journal.generation;
}

// Returns once the journal's records through `through` are on disk (true)
// or could not be synced (false).  Whoever finds no sync under way syncs
// for everyone waiting; the file's first sync takes its folder entry too.
bool SyncRecords(JournalFile &file, std::uint64_t through, const std::string &path) {
  std::unique_lock<std::mutex> lock(file.mutex);
  while (file.synced < through && !file.failed) {
    if (file.syncing) {
      file.done.wait(lock);
      continue;
    }
    file.syncing = true;
    const std::uint64_t target = file.written.load();
    const bool entry_synced = file.entry_synced;
    lock.unlock();
    const bool ok = fdatasync(file.fd) == 0 && (entry_synced || SyncDirectoryOf(path));
    lock.lock();
    file.syncing = false;
    if (ok) {
      file.synced = target;
      file.entry_synced = true;
    } else {
      file.failed = true;
    }
    file.done.notify_all();
  }
  return file.synced >= through;
}

// Where a record was written: the journal's file and the record's number.
struct Written {
  std::shared_ptr<JournalFile> file;
  std::uint64_t number = 0;
};

// With the journal held: writes the record at the journal's end (opening a
// journal when none is open), to be synced with SyncWritten once the
// journal is let go.  False when it could not be written.
bool WriteRecordLocked(const std::string &path, const std::string &record, Written *written) {
  if (!g_journal.file) {
    const int fd = open(JournalName(path, g_journal.generation).c_str(),
                        O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
      return false;
    }
    g_journal.file = std::make_shared<JournalFile>(fd);
  }
  if (!WriteAll(g_journal.file->fd, record.data(), record.size())) {
    RetireJournalLocked();
    return false;
  }
  written->file = g_journal.file;
  written->number = ++g_journal.file->written;
  return true;
}

// Without the journal held: true once the record is on disk.
bool SyncWritten(const std::string &path, const Written &written) {
  if (SyncRecords(*written.file, written.number, path)) {
    return true;
  }
  std::lock_guard<std::mutex> lock(g_journal.mutex);
  if (g_journal.file == written.file) {
    RetireJournalLocked();
  }
  return false;
}

bool OnDisk(pappl_printer_t *printer) {
  std::lock_guard<std::mutex> writer(g_writer.mutex);
  return g_writer.saved_printers.count(papplPrinterGetID(printer)) != 0;
}

// The records of jobs sent but not yet ended by PAPPL, by printer and job
// id: a whole save begun meanwhile still holds such a job as printing, and
// the journal it begins gets their records again.
std::mutex g_sent_mutex;
std::map<std::pair<int, int>, std::string> &g_sent =
    *new std::map<std::pair<int, int>, std::string>;

// With the journal held, right after a whole save took its picture.
void RecordSentAgain(const std::string &path) {
  std::vector<std::string> records;
  {
    std::lock_guard<std::mutex> lock(g_sent_mutex);
    for (const auto &entry : g_sent) {
      records.push_back(entry.second);
    }
  }
  // Synced at once: the journal is new, no other record waits for it.
  Written written;
  for (const std::string &record : records) {
    WriteRecordLocked(path, record, &written);
  }
  if (written.file && !SyncRecords(*written.file, written.number, path) &&
      g_journal.file == written.file) {
    RetireJournalLocked();
  }
}

// Writes a save and hands it to the writer thread; its number, or 0 when
// PAPPL could not write it.
unsigned long BeginSave(pappl_system_t *system, const std::string &path) {
  bool ok;
  unsigned long covered;
  unsigned long number;
  std::string temp;
  std::set<int> printers;
  {
    // Whole saves take turns, so that a save of a higher number holds
    // everything one of a lower number does.
    const std::lock_guard<std::mutex> turn(g_save_turn);
    {
      std::lock_guard<std::mutex> writer(g_writer.mutex);
      number = ++g_writer.count;
    }
    temp = path + ".N" + std::to_string(number);
    PrintersLocked locked(system);
    for (pappl_printer_t *printer : locked.printers()) {
      printers.insert(papplPrinterGetID(printer));
    }
    ok = papplSystemSaveState(system, temp.c_str());
    // Records wait only for this, not for the picture.
    std::lock_guard<std::mutex> journal(g_journal.mutex);
    covered = g_journal.generation++;
    g_journal.file.reset();
    RecordSentAgain(path);
  }
  if (!ok) {
    unlink(temp.c_str());
    papplLog(system, PAPPL_LOGLEVEL_ERROR,
             "Unable to save the state to '%s' (PAPPL could not write it); the last saved state "
             "is kept.",
             path.c_str());
    return 0;
  }
  std::unique_lock<std::mutex> lock(g_writer.mutex);
  if (!g_writer.started) {
    // Never joined: it lives as long as the process (FlushStateFile waits
    // for its work).
    std::thread(FinishSaves).detach();
    g_writer.started = true;
  }
  // Saves run in several threads at once: one begun earlier may end later,
  // and is then dropped for the newer one that holds all it does.
  if (number < g_writer.newest) {
    unlink(temp.c_str());
    return number;
  }
  if (!g_writer.pending.empty()) {
    // Not yet in place, and already old.
    unlink(g_writer.pending.c_str());
  }
  g_writer.pending = temp;
  g_writer.pending_number = number;
  g_writer.pending_covered = covered;
  g_writer.pending_printers = std::move(printers);
  g_writer.newest = number;
  g_writer.path = path;
  g_writer.system = system;
  g_writer.wake.notify_all();
  return number;
}

}  // namespace

bool SaveStateFile(pappl_system_t *system, const std::string &path) {
  return BeginSave(system, path) != 0;
}

bool SaveStateFileNow(pappl_system_t *system, const std::string &path) {
  const unsigned long number = BeginSave(system, path);
  if (number == 0) {
    return false;
  }
  std::unique_lock<std::mutex> lock(g_writer.mutex);
  g_writer.wake.wait(lock, [number] { return g_writer.tried_through >= number; });
  return g_writer.placed_through >= number;
}

namespace {

// The job's line as PAPPL's save writes it: `Job` and name="value" pairs,
// a backslash before each backslash and quote of a value.  A job whose
// every byte reached its printer is written as completed, with `printed`
// impressions, before PAPPL itself ends it.
std::string JobLine(pappl_job_t *job, int printed = -1) {
  cups_option_t *options = nullptr;
  int count = 0;
  auto add = [&](const char *name, const char *value) {
    count = cupsAddOption(name, value, count, &options);
  };
  auto number = [&](const char *name, long value) { add(name, std::to_string(value).c_str()); };
  number("id", papplJobGetID(job));
  add("name", papplJobGetName(job));
  add("username", papplJobGetUsername(job));
  add("format", papplJobGetFormat(job));
  // The name is freed when the job ends, under the job's lock.
  pthread_rwlock_rdlock(LockOf(job));
  if (const char *file = papplJobGetFilename(job)) {
    add("filename", file);
  }
  pthread_rwlock_unlock(LockOf(job));
  const bool canceled = papplJobIsCanceled(job);
  const bool sent = printed >= 0 && !canceled;
  if (sent) {
    number("state", IPP_JSTATE_COMPLETED);
  } else if (canceled) {
    number("state", IPP_JSTATE_CANCELED);
  } else if (const ipp_jstate_t state = papplJobGetState(job)) {
    number("state", state);
  }
  if (const long reasons = papplJobGetReasons(job)) {
    number("state_reasons", reasons);
  }
  if (const std::time_t at = papplJobGetTimeCreated(job)) {
    number("created", static_cast<long>(at));
  }
  if (const std::time_t at = papplJobGetTimeProcessed(job)) {
    number("processing", static_cast<long>(at));
  }
  if (const std::time_t at = papplJobGetTimeCompleted(job)) {
    number("completed", static_cast<long>(at));
  } else if (canceled || sent) {
    number("completed", static_cast<long>(std::time(nullptr)));
  }
  if (const int impressions = papplJobGetImpressions(job)) {
    number("impressions", impressions);
  }
  if (const int done = sent ? printed : papplJobGetImpressionsCompleted(job)) {
    number("imcompleted", done);
  }
  std::string line = "Job";
  for (int i = 0; i < count; ++i) {
    line += std::string(" ") + options[i].name + "=\"";
    for (const char *c = options[i].value; *c; ++c) {
      if (*c == '\\' || *c == '"') {
        line += '\\';
      }
      line += *c;
    }
    line += '"';
  }
  cupsFreeOptions(count, options);
  return line + "\n";
}

// The job's attributes beside its document, as PAPPL's save writes those
// of a job not yet ended.
bool WriteJobAttributes(pappl_job_t *job, ipp_t *attributes) {
  if (papplJobGetState(job) >= IPP_JSTATE_STOPPED) {
    return true;
  }
  char name[1024];
  const int fd = papplJobOpenFile(job, name, sizeof(name), nullptr, "ipp", "w");
  if (fd < 0) {
    return false;
  }
  bool ok;
  {
    // PAPPL's records of jobs begin with their lock too.
    pthread_rwlock_rdlock(LockOf(job));
    ok = ippWriteFile(fd, attributes) != IPP_STATE_ERROR;
    pthread_rwlock_unlock(LockOf(job));
  }
  ok = fdatasync(fd) == 0 && ok;
  return close(fd) == 0 && ok;
}

// The job's document as PAPPL spooled it, synced with its folder's entry,
// so that a record never names a document a power cut could take.  A job
// that has already ended has its document removed (and its name freed,
// under the job's lock): there is nothing left to keep.
bool SyncJobDocument(pappl_job_t *job) {
  std::string file;
  pthread_rwlock_rdlock(LockOf(job));
  if (const char *name = papplJobGetFilename(job)) {
    file = name;
  }
  pthread_rwlock_unlock(LockOf(job));
  if (file.empty()) {
    return true;  // Create-Job: the document comes later; or the job ended
  }
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return errno == ENOENT;
  }
  const bool ok = fdatasync(fd) == 0;
  close(fd);
  return ok && SyncDirectoryOf(file);
}

}  // namespace

bool SaveJobNow(pappl_system_t *system, const std::string &path, pappl_job_t *job,
                ipp_t *attributes) {
  pappl_printer_t *printer = papplJobGetPrinter(job);
  if (!system || !printer || !attributes || !OnDisk(printer)) {
    return false;
  }
  // The attributes file is synced, its folder entry with the document's
  // (both are in the spool folder): the job's own files, each client its
  // own.
  if (!WriteJobAttributes(job, attributes) || !SyncJobDocument(job)) {
    return false;
  }
  Written written;
  {
    // Read with the journal held: a record in a journal a whole save does
    // not hold is newer than that save's picture.
    std::lock_guard<std::mutex> lock(g_journal.mutex);
    const std::string record = std::to_string(papplPrinterGetID(printer)) + " " + JobLine(job);
    if (!WriteRecordLocked(path, record, &written)) {
      return false;
    }
  }
  return SyncWritten(path, written);
}

namespace {

// Saves that every byte of the job reached its printer, before PAPPL ends
// it (and removes its document): its record, completed with `impressions`
// labels printed, is appended to the journal and synced, so that a kill -9
// in between neither prints it again nor calls it aborted.  True once it is
// on disk.
bool SaveJobSent(const std::string &path, pappl_job_t *job, int impressions) {
  pappl_printer_t *printer = papplJobGetPrinter(job);
  if (!printer || !OnDisk(printer)) {
    return false;
  }
  const std::string record =
      std::to_string(papplPrinterGetID(printer)) + " " + JobLine(job, std::max(impressions, 0));
  Written written;
  {
    std::lock_guard<std::mutex> lock(g_journal.mutex);
    {
      std::lock_guard<std::mutex> sent(g_sent_mutex);
      g_sent[{papplPrinterGetID(printer), papplJobGetID(job)}] = record;
    }
    if (!WriteRecordLocked(path, record, &written)) {
      return false;
    }
  }
  return SyncWritten(path, written);
}

std::atomic<bool> g_record_sent{false};
std::string g_sent_path;  // set once before the system runs

}  // namespace

void RecordSentJobsIn(const std::string &path) {
  g_sent_path = path;
  g_record_sent = true;
}

bool RecordJobSent(pappl_job_t *job, int impressions) {
  if (!g_record_sent) {
    return false;
  }
  if (!SaveJobSent(g_sent_path, job, impressions)) {
    papplLogJob(job, PAPPL_LOGLEVEL_ERROR,
                "The job was printed but its end could not be saved; it is printed again if the "
                "server stops before the state is saved.");
    return false;
  }
  return true;
}

void ForgetJobSent(pappl_printer_t *printer, pappl_job_t *job) {
  std::lock_guard<std::mutex> lock(g_sent_mutex);
  g_sent.erase({papplPrinterGetID(printer), papplJobGetID(job)});
}

void FlushStateFile() {
  std::unique_lock<std::mutex> lock(g_writer.mutex);
  g_writer.wake.wait(lock, [] { return g_writer.pending.empty() && !g_writer.busy; });
}

namespace {

// How long changes gather before one whole save writes them all.
constexpr std::chrono::milliseconds kGatherChanges{1000};

struct Keeper {
  std::mutex mutex;
  std::condition_variable wake;
  // Set once, before the thread starts.
  pappl_system_t *system = nullptr;
  std::string path;
  std::function<void(pappl_system_t *)> prepare;
  bool started = false;
  bool asked = false;   // changes not yet saved
  bool closed = false;  // the last save is made: the system goes
  std::chrono::steady_clock::time_point due;
  std::mutex turn;  // one whole save of the keeper's at a time
};

// Never destroyed, as the writer.
Keeper &g_keeper = *new Keeper;

// With the keeper's turn.
bool SaveWhole(bool wait) {
  if (g_keeper.prepare) {
    g_keeper.prepare(g_keeper.system);
  }
  return wait ? SaveStateFileNow(g_keeper.system, g_keeper.path)
              : SaveStateFile(g_keeper.system, g_keeper.path);
}

void Keep() {
  std::unique_lock<std::mutex> lock(g_keeper.mutex);
  for (;;) {
    g_keeper.wake.wait(lock, [] { return g_keeper.asked || g_keeper.closed; });
    g_keeper.wake.wait_until(lock, g_keeper.due, [] { return g_keeper.closed; });
    if (g_keeper.closed) {
      return;
    }
    g_keeper.asked = false;
    lock.unlock();
    {
      std::lock_guard<std::mutex> turn(g_keeper.turn);
      bool closed;
      {
        std::lock_guard<std::mutex> state(g_keeper.mutex);
        closed = g_keeper.closed;
      }
      if (!closed) {
        SaveWhole(false);
      }
    }
    lock.lock();
  }
}

}  // namespace

void KeepState(pappl_system_t *system, const std::string &path,
               std::function<void(pappl_system_t *)> prepare) {
  std::lock_guard<std::mutex> lock(g_keeper.mutex);
  g_keeper.system = system;
  g_keeper.path = path;
  g_keeper.prepare = std::move(prepare);
}

bool AskForSave(pappl_system_t *system) {
  {
    std::lock_guard<std::mutex> lock(g_keeper.mutex);
    if (system != g_keeper.system || g_keeper.closed) {
      return false;
    }
    if (!g_keeper.started) {
      // Never joined: it ends with the last save (CloseStateKeeping).
      std::thread(Keep).detach();
      g_keeper.started = true;
    }
    if (!g_keeper.asked) {
      g_keeper.asked = true;
      g_keeper.due = std::chrono::steady_clock::now() + kGatherChanges;
    }
  }
  g_keeper.wake.notify_all();
  return true;
}

void CloseStateKeeping(pappl_system_t *system) {
  {
    std::lock_guard<std::mutex> turn(g_keeper.turn);
    bool asked;
    {
      std::lock_guard<std::mutex> lock(g_keeper.mutex);
      if (system != g_keeper.system || g_keeper.closed) {
        return;
      }
      g_keeper.closed = true;
      asked = g_keeper.asked;
      g_keeper.asked = false;
    }
    g_keeper.wake.notify_all();
    if (asked) {
      SaveWhole(true);
    }
  }
  FlushStateFile();
}

namespace {

void LoadStateText(pappl_system_t *system, const std::string &path);

}  // namespace

void LoadStateFile(pappl_system_t *system, const std::string &path) {
  LoadRunningJobs(path);
  LoadStateText(system, path);
  // What was loaded is on disk.
  std::set<int> loaded;
  papplSystemIteratePrinters(
      system,
      [](pappl_printer_t *printer, void *data) {
        static_cast<std::set<int> *>(data)->insert(papplPrinterGetID(printer));
      },
      &loaded);
  std::lock_guard<std::mutex> writer(g_writer.mutex);
  g_writer.saved_printers.insert(loaded.begin(), loaded.end());
}

namespace {

void LoadStateText(pappl_system_t *system, const std::string &path) {
  RemoveUnfinishedSaves(path);
  if (const std::vector<unsigned long> journals = Journals(path); !journals.empty()) {
    // New records never go to an old journal.
    std::lock_guard<std::mutex> lock(g_journal.mutex);
    g_journal.generation = std::max(g_journal.generation, journals.back() + 1);
  }
  std::string text;
  std::string chosen = path;
  const bool have = ReadWhole(path, &text);
  if (have && !Sealed(text)) {
    std::string backup;
    if (ReadWhole(path + ".O", &backup) && Sealed(backup)) {
      papplLog(system, PAPPL_LOGLEVEL_ERROR,
               "The state file '%s' is damaged (%zu bytes, no end mark); loading its backup.",
               path.c_str(), text.size());
      text = backup;
      chosen = path + ".O";
    } else {
      papplLog(system, PAPPL_LOGLEVEL_WARN,
               "The state file '%s' has no end mark and there is no good backup; loading what it "
               "holds.",
               path.c_str());
    }
  } else if (!have) {
    if (!ReadWhole(path + ".O", &text)) {
      return;
    }
    papplLog(system, PAPPL_LOGLEVEL_ERROR, "The state file '%s' is missing; loading its backup.",
             path.c_str());
    chosen = path + ".O";
  }
  // PAPPL reads from a file: the prepared state goes to one beside the
  // state, or in the temporary folder when that disk is full; with neither,
  // the chosen file is read as it is.
  ApplyJournals(&text, path, system);
  const std::string prepared = Prepared(text, system);
  for (const std::string &name : {path + ".load-XXXXXX", TempFolder() + "/druv-state-XXXXXX"}) {
    if (const std::string temp = WriteTemp(name, prepared); !temp.empty()) {
      papplSystemLoadState(system, temp.c_str());
      unlink(temp.c_str());
      return;
    }
  }
  papplLog(system, PAPPL_LOGLEVEL_ERROR,
           "Unable to prepare the state for loading; loading '%s' as it is.", chosen.c_str());
  papplSystemLoadState(system, chosen.c_str());
}

}  // namespace

void StartQueuedJobs(pappl_system_t *system, const std::string &state_directory) {
  for (int i = 0; i < 200 && !papplSystemIsRunning(system); ++i) {
    usleep(50000);
  }
  std::vector<pappl_printer_t *> printers;
  std::set<int> ids;
  {
    PrintersLocked locked(system);
    printers = locked.printers();
    for (pappl_printer_t *printer : printers) {
      ids.insert(papplPrinterGetID(printer));
    }
  }
  // Values of a printer the state does not hold would go to the next
  // printer given its id.
  if (DIR *dir = opendir(state_directory.c_str())) {
    while (const dirent *entry = readdir(dir)) {
      int id = 0;
      char tail[16] = "";
      if (std::sscanf(entry->d_name, "druv-printer-%d.value%15s", &id, tail) == 2 &&
          std::strcmp(tail, "s") == 0 && ids.count(id) == 0) {
        papplLog(system, PAPPL_LOGLEVEL_WARN,
                 "Removing the stored values of printer %d, which no longer exists.", id);
        ForgetPrinter(id);
        RememberPrinter(id);
      }
    }
    closedir(dir);
  }
  // PAPPL 1.3.1 starts a printer's queued jobs only when another job
  // arrives or ends.
  for (pappl_printer_t *printer : printers) {
    _papplPrinterCheckJobs(printer);
  }
  // A save soon, through PAPPL's save callback: the loaded history held to
  // its bound, a bound the server was given kept.
  _papplSystemConfigChanged(system);
}

}  // namespace druvapp
