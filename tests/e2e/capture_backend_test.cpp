// The end-to-end tests' capture backend, run on its own: what it keeps when
// the job is cancelled.  The scheduler sends SIGTERM to the backend's shell
// alone when it runs as a user, to the shell's whole process group when it
// runs as root; both are tried.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

// A running backend: its process (and group) id and its standard input.
struct Backend {
  // Stays -1 when no pipe could be made; a failed fork also gives -1. The tests check for a
  // positive pid before signalling, because kill takes 0 and -1 as whole sets of processes.
  pid_t pid = -1;
  int in = -1;
};

Backend Start(const druvtest::TempDir &dir, const std::vector<std::string> &args) {
  std::vector<std::string> argv = {"/bin/sh", DRUV_CAPTURE_BACKEND};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "CUPS_SERVERROOT=" + dir.file("root"),
                                        "DEVICE_URI=capture:" + dir.file("capture")};
  // The pointers borrow from argv and env, so neither vector may change before execve. They are
  // built before the fork, leaving the child only plain system calls to make.
  std::vector<char *> cargv;
  std::vector<char *> cenv;
  for (const std::string &a : argv) {
    cargv.push_back(const_cast<char *>(a.c_str()));
  }
  for (const std::string &e : env) {
    cenv.push_back(const_cast<char *>(e.c_str()));
  }
  cargv.push_back(nullptr);
  cenv.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) {
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    // Parent and child both set the group, so it exists before Start returns, whichever runs
    // first; a signal to -pid then reaches the shell and its children.
    setpgid(0, 0);
    dup2(fds[0], 0);
    close(fds[0]);
    // If the child kept this write end, its own standard input would never reach end of file.
    close(fds[1]);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execve(cargv[0], cargv.data(), cenv.data());
    // Ends a child whose execve failed without running the test program's exit handlers; Finish
    // then reports 127.
    _exit(127);
  }
  setpgid(pid, pid);
  close(fds[0]);
  return {pid, fds[1]};
}

// Polls every 10 ms for up to 10 s. The condition may act as well as look: in Finish it reaps the
// process.
bool WaitFor(const std::function<bool()> &done) {
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (Clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A missing file counts as empty, so a test can poll before the backend has created it.
std::uintmax_t SizeOf(const std::string &path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

// The backend's exit status, or -1 when it is still running after 10 s
// (then it is killed).
int Finish(Backend &backend) {
  // Closing the pipe comes before the wait: a backend still copying needs end of file to finish.
  if (backend.in >= 0) {
    close(backend.in);
    backend.in = -1;
  }
  int status = 0;
  if (!WaitFor([&] { return waitpid(backend.pid, &status, WNOHANG) == backend.pid; })) {
    kill(-backend.pid, SIGKILL);
    waitpid(backend.pid, &status, 0);
    return -1;
  }
  // Death by a signal cannot pass for success: SIGTERM (15) gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Write(int fd, const std::string &bytes) {
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
}

struct Fixture {
  druvtest::TempDir dir;
  Fixture() {
    mkdir(dir.file("root").c_str(), 0755);
    mkdir(dir.file("capture").c_str(), 0755);
  }
  std::string file(const std::string &name) const { return dir.file("capture/" + name); }
  std::string capture() const { return file("job-7.druv"); }
  // Hidden names are listed too, so a leftover .job-7.part would show. Sorted, because directory
  // order is unspecified.
  std::vector<std::string> left() const {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.file("capture"))) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

const std::string kFirst(20000, 'a');
// The two parts make 20000 + 30013 = 50013 bytes, which fit in Linux's default 64 KiB pipe, so
// Write does not block while the backend holds.
const std::string kRest = std::string(30000, 'b') + "\r\nPRINT 1,1\r\n";

TEST(CaptureBackend, ACancelledJobFromTheFilterIsCapturedToItsEnd) {
  struct Case {
    const char *name;
    bool hold;
    bool group;
  };
  const Case cases[] = {
      {"signal to the shell while copying", false, false},
      {"signal to the process group while copying", false, true},
      {"signal to the shell while holding", true, false},
      {"signal to the process group while holding", true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    Backend backend = Start(f.dir, {"7", "me", "title", "1", c.hold ? "capture-hold=60" : ""});
    ASSERT_GT(backend.pid, 0);
    Write(backend.in, kFirst);
    if (c.hold) {
      // The signal must land in the state under test: the marker file shows the hold has begun, a
      // non-empty part file that copying has.
      ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(f.file("job-7.holding")); }));
    } else {
      ASSERT_TRUE(WaitFor([&] { return SizeOf(f.file(".job-7.part")) > 0; }));
    }
    ASSERT_EQ(kill(c.group ? -backend.pid : backend.pid, SIGTERM), 0);
    // The filter finishes what it sends after the cancel.
    Write(backend.in, kRest);
    EXPECT_EQ(Finish(backend), 0);
    const std::string captured =
        std::filesystem::exists(f.capture()) ? druvtest::ReadFile(f.capture()) : "";
    EXPECT_EQ(captured.size(), kFirst.size() + kRest.size());
    EXPECT_TRUE(captured == kFirst + kRest);
    EXPECT_EQ(f.left(), (c.hold ? std::vector<std::string>{"job-7.druv", "job-7.holding"}
                                : std::vector<std::string>{"job-7.druv"}));
  }
}

TEST(CaptureBackend, ACancelledRawFileIsDroppedWhole) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "signal to the process group" : "signal to the shell");
    Fixture f;
    druvtest::WriteFile(f.dir.file("raw.druv"), kFirst + kRest);
    Backend backend =
        Start(f.dir, {"7", "me", "title", "1", "capture-hold=60", f.dir.file("raw.druv")});
    ASSERT_GT(backend.pid, 0);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(f.file("job-7.holding")); }));
    ASSERT_EQ(kill(group ? -backend.pid : backend.pid, SIGTERM), 0);
    // Finish waits 10 s and the hold is 60, so a 0 here also means the signal cut the hold short.
    EXPECT_EQ(Finish(backend), 0);
    EXPECT_EQ(f.left(), std::vector<std::string>{"job-7.holding"});
  }
}

}  // namespace
