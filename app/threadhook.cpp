// PAPPL 1.3.1 starts a printer's next job from a check that reads the
// printer's running job without its lock, so a job can be started while
// another job of the same printer is still ending, or started twice.
//   - Two jobs of one printer at once: the one ending closes the printer's
//     device (always, for file:// printers), and the other, whose start
//     reads the device only after letting go of the lock, finds none and is
//     marked completed with nothing printed.
//   - One job started twice: the second run ends it again, closes the
//     device under the next job and starts yet another thread.
// The program's own pthread_create stands in front of the C library's (as
// door.cpp's ippRead does for libcups') and gives each printer one job
// thread at a time.  A job asked for while another job of its printer runs
// stays queued: that job's own end looks for the next job (its last step),
// and where it found none yet, the check is made again once its thread is
// done.
#include <dlfcn.h>
#include <pappl/pappl.h>
#include <pthread.h>

#include <cerrno>

#include <mutex>
#include <new>
#include <unordered_map>

extern "C" void _papplPrinterCheckJobs(pappl_printer_t *printer);

namespace {

using StartRoutine = void *(*)(void *);
using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, StartRoutine, void *);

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

// The job the calling thread runs, if it is a job thread.
thread_local void *t_job = nullptr;

struct JobThread {
  StartRoutine routine;
  void *job;
  pappl_printer_t *printer;
};

// Under g_lock: the printer's job thread has done its work.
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
  t_job = thread.job;
  void *result = thread.routine(thread.job);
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

// The thread of a start held back: it does nothing.
void *Nothing(void *) { return nullptr; }

}  // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, StartRoutine routine,
                              void *arg) {
  static const auto real = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
  static const auto job_process =
      reinterpret_cast<StartRoutine>(dlsym(RTLD_DEFAULT, "_papplJobProcess"));
  if (!job_process || routine != job_process || !arg) {
    return real(thread, attr, routine, arg);
  }
  auto *printer = papplJobGetPrinter(static_cast<pappl_job_t *>(arg));
  {
    const std::lock_guard hold(g_lock);
    // A job thread looks for the next job only as the last step of ending
    // its own job, after its device is closed: that job no longer counts.
    if (t_job) {
      EndJobLocked(printer, t_job);
    }
    PrinterThreads &threads = Printers()[printer];
    if (threads.job) {
      // PAPPL detaches the thread it made: it gets one that ends at once.
      if (threads.job != arg) {
        threads.wanted = true;
      }
      return real(thread, attr, Nothing, nullptr);
    }
    threads.job = arg;
  }
  auto *data = new (std::nothrow) JobThread{routine, arg, printer};
  // Without its wrapper the job's thread would never hand its turn back:
  // PAPPL aborts a job whose thread could not be made.
  const int status = data ? real(thread, attr, RunJob, data) : EAGAIN;
  if (status != 0) {
    delete data;
    const std::lock_guard hold(g_lock);
    EndJobLocked(printer, arg);
  }
  return status;
}
