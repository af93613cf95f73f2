// PAPPL 1.3.1 can start one job twice: its check for the next job reads
// the printer's running job without its lock and starts the first pending
// job, whose state only turns to processing once its thread runs, so two
// checks at once (a job ending while another arrives, or one job's two
// ends) each start it.  The second run then ends the job a second time:
// it closes the printer's device under the next job and starts yet
// another thread, and that next job is marked completed with nothing
// printed.  The program's own pthread_create stands in front of the C
// library's (as door.cpp's ippRead does for libcups') and starts no second
// thread for a job whose thread still runs.
#include <dlfcn.h>
#include <pthread.h>

#include <mutex>
#include <new>
#include <unordered_set>

namespace {

using StartRoutine = void *(*)(void *);
using CreateFunction = int (*)(pthread_t *, const pthread_attr_t *, StartRoutine, void *);

std::mutex g_lock;
// The jobs whose thread runs (PAPPL's job records, as pointers only).
std::unordered_set<void *> &Running() {
  static auto &running = *new std::unordered_set<void *>;
  return running;
}

struct JobThread {
  StartRoutine routine;
  void *job;
};

void *RunJob(void *data) {
  const JobThread thread = *static_cast<JobThread *>(data);
  delete static_cast<JobThread *>(data);
  void *result = thread.routine(thread.job);
  const std::lock_guard hold(g_lock);
  Running().erase(thread.job);
  return result;
}

// The thread of a repeated start: it does nothing.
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
  {
    const std::lock_guard hold(g_lock);
    if (!Running().insert(arg).second) {
      // PAPPL detaches the thread it made: it gets one that ends at once.
      return real(thread, attr, Nothing, nullptr);
    }
  }
  auto *data = new (std::nothrow) JobThread{routine, arg};
  const int status = data ? real(thread, attr, RunJob, data) : real(thread, attr, routine, arg);
  if (status != 0 || !data) {
    delete data;
    const std::lock_guard hold(g_lock);
    Running().erase(arg);
  }
  return status;
}
