#include "jobrun.h"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>

namespace druvapp {
namespace {

struct Outcome {
  bool done = false;
  bool ok = false;
};

// Runs by printer, job id and the job's creation time (a printer deleted
// and added again counts its jobs from 1 again).  A repeated start comes
// within moments of the first, so only the latest few thousand are
// remembered.
constexpr std::size_t kRemembered = 4096;

std::mutex g_mutex;
std::condition_variable g_ended;
using Key = std::tuple<int, int, std::time_t>;
std::map<Key, Outcome> g_runs;
std::deque<Key> g_order;
thread_local int t_depth = 0;

Key KeyOf(pappl_job_t *job) {
  return {papplPrinterGetID(papplJobGetPrinter(job)), papplJobGetID(job),
          papplJobGetTimeCreated(job)};
}

struct FilterEntry {
  pappl_mime_filter_cb_t filter;
};

bool RunFilterOnce(pappl_job_t *job, pappl_device_t *device, void *data) {
  JobRun run(job);
  if (!run.first()) {
    return run.FirstOutcome();
  }
  if (static_cast<FilterEntry *>(data)->filter(job, device, nullptr)) {
    run.Succeeded();
    return true;
  }
  return false;
}

}  // namespace

JobRun::JobRun(pappl_job_t *job) : job_(job) {
  const auto key = KeyOf(job);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    first_ = g_runs.emplace(key, Outcome{}).second;
    if (first_) {
      g_order.push_back(key);
      while (g_order.size() > kRemembered) {
        g_runs.erase(g_order.front());
        g_order.pop_front();
      }
    }
  }
  if (!first_) {
    papplLogJob(job, PAPPL_LOGLEVEL_WARN,
                "The job was started a second time; this run prints nothing.");
  }
  ++t_depth;
}

JobRun::~JobRun() {
  --t_depth;
  if (!first_) {
    return;
  }
  const auto key = KeyOf(job_);
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (auto found = g_runs.find(key); found != g_runs.end()) {
      found->second = Outcome{true, ok_};
    }
  }
  g_ended.notify_all();
}

bool JobRun::FirstOutcome() const {
  const auto key = KeyOf(job_);
  std::unique_lock<std::mutex> lock(g_mutex);
  g_ended.wait(lock, [&] {
    const auto found = g_runs.find(key);
    return found == g_runs.end() || found->second.done;
  });
  const auto found = g_runs.find(key);
  return found != g_runs.end() && found->second.ok;
}

bool InJobRun() { return t_depth > 0; }

void AddJobFilter(pappl_system_t *system, const char *source, const char *destination,
                  pappl_mime_filter_cb_t filter) {
  // PAPPL keeps the pointer until the system goes, and a job thread may
  // still run at exit: the entries live as long as the process, in a list
  // that is never destroyed (and so never counts as leaked).
  static auto &entries = *new std::deque<FilterEntry>;
  entries.push_back(FilterEntry{filter});
  papplSystemAddMIMEFilter(system, source, destination, RunFilterOnce, &entries.back());
}

}  // namespace druvapp
