// A private CUPS scheduler for the end-to-end tests: started in a temporary
// directory by private-cupsd.sh, reached only through its own socket, and
// stopped by its process id when the object goes.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <csignal>

#include "test_util.h"

namespace druve2e {

// Full path of a program on PATH or in the usual sbin directories; empty
// when there is none.
std::string FindProgram(const std::string &name);

// Why the end-to-end tests cannot run here (a CUPS scheduler, its clients,
// cups-filters or Ghostscript missing), or empty when they can.
std::string MissingTools();

// The state a job ended in, with what the capture backend received.
struct JobOutcome {
  int state = 0;          // IPP job-state: 7 canceled, 8 aborted, 9 completed
  std::string message;    // job-printer-state-message
  bool captured = false;  // the backend wrote the job's file
  std::string data;       // the bytes the printer would have received
};

class Scheduler {
 public:
  // Starts the scheduler with `filter` copied in as rastertodruv; models,
  // when not empty, is offered as an installed model directory.  Check ok().
  explicit Scheduler(const std::string &filter, const std::string &models = {});
  ~Scheduler();
  Scheduler(const Scheduler &) = delete;
  Scheduler &operator=(const Scheduler &) = delete;

  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }

  const std::string &dir() const { return dir_.path(); }
  std::string socket() const { return dir_.file("run/cups.sock"); }
  // The filters' TMPDIR.
  std::string temp_dir() const { return dir_.file("spool/tmp"); }
  std::string server_bin() const { return dir_.file("bin"); }
  // CUPS_SERVER for client commands and for filter runs of our own.
  std::map<std::string, std::string> env() const { return {{"CUPS_SERVER", socket()}}; }

  // Runs a CUPS client program (lp, lpadmin, ...) against this scheduler.
  druvtest::RunResult Client(const std::string &program, const std::vector<std::string> &args,
                             const std::string &input = {}) const;

  // Adds an enabled queue from the PPD, writing to the capture backend.
  // Returns an empty string or the reason it failed.
  std::string AddQueue(const std::string &name, const std::string &ppd,
                       const std::vector<std::string> &lpadmin_args = {}) const;

  // Prints a file with lp and returns the job id, or 0 (with *error set).
  int Print(const std::string &queue, const std::string &file,
            const std::vector<std::string> &lp_args, std::string *error) const;

  // Current IPP job-state of a job (0 when it cannot be asked).
  int JobState(int job, std::string *message = nullptr) const;

  // Waits until the job is canceled, aborted or completed.
  JobOutcome Wait(int job, int timeout_seconds = 60) const;

  // The scheduler's log lines of one job, for failure messages.
  std::string JobLog(int job) const;

  std::string capture_file(int job) const;

 private:
  druvtest::TempDir dir_;
  std::string script_;
  bool ok_ = false;
  std::string error_;
};

// Waits until `done` holds, looking again each time an entry of `dir` is
// made, removed or renamed; false when it still does not hold after
// `timeout_seconds`.
bool WaitForDirectory(const std::string &dir, const std::function<bool()> &done,
                      int timeout_seconds = 60);

// Runs `gs` to turn PostScript text (not a file's path) into a PDF;
// returns an empty string or why it failed.
std::string MakePdf(const std::string &postscript, const std::string &pdf);

#ifdef DRUV_FILTER_BINARY
// The one scheduler of a test binary, shared by all its suites: started
// when the first test asks for it, stopped by GoogleTest after the binary's
// last test (CTest runs a binary's tests in a few processes, not one
// process each).  Inline, so that DRUV_FILTER_BINARY is the test binary's
// own.
class SharedScheduler : public ::testing::Environment {
 public:
  static Scheduler &Get() {
    if (!scheduler_) {
      if (!registered_) {
        // GoogleTest tears down, after the last test, every environment it
        // holds by then.
        ::testing::AddGlobalTestEnvironment(new SharedScheduler);
        registered_ = true;
      }
      scheduler_ = new Scheduler(DRUV_FILTER_BINARY);
    }
    return *scheduler_;
  }

  void TearDown() override {
    delete scheduler_;
    scheduler_ = nullptr;
  }

 private:
  static inline Scheduler *scheduler_ = nullptr;
  static inline bool registered_ = false;
};

// A test suite on the binary's shared scheduler.  Its tests are skipped
// where the tools are missing.
class SchedulerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A filter that fails at start-up leaves its input unread.
    std::signal(SIGPIPE, SIG_IGN);
    skip_reason_ = new std::string(MissingTools());
  }

  static void TearDownTestSuite() {
    delete skip_reason_;
    skip_reason_ = nullptr;
  }

  void SetUp() override {
    if (!skip_reason_->empty()) {
      GTEST_SKIP() << "CUPS scheduler or cups-filters " << *skip_reason_;
    }
    ASSERT_TRUE(scheduler().ok()) << scheduler().error();
  }

  static Scheduler &scheduler() { return SharedScheduler::Get(); }

 private:
  static inline std::string *skip_reason_ = nullptr;
};
#endif  // DRUV_FILTER_BINARY

}  // namespace druve2e
