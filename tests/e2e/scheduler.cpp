/*
 * Runs a CUPS scheduler for end-to-end tests and drives it through the command-line clients and
 * libcups. Constructing a Scheduler starts the daemon through a shell script, and the destructor
 * stops it through the same script and directory. In between, a test adds a queue, prints a file
 * to get a job number, and uses that number to look up the job's state, log lines and captured
 * output. Failures mostly come back as text, or as a zero job number or state.
 */
#include "scheduler.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <thread>

#include <cups/cups.h>

namespace druve2e {

namespace {

// stat follows symbolic links, so a link to a program passes. The regular-file test matters
// because directories usually carry the execute bit too.
bool Executable(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string SystemServerBin() {
  std::string config = FindProgram("cups-config");
  if (!config.empty()) {
    druvtest::RunResult r = druvtest::Run({config, "--serverbin"});
    if (r.status == 0) {
      // The trailing newline has to go because callers append "/filter/" to this path. Output that
      // is blank after trimming falls through to the default.
      while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) {
        r.out.pop_back();
      }
      if (!r.out.empty()) {
        return r.out;
      }
    }
  }
  return "/usr/lib/cups";
}

std::string Tail(const std::string &text, std::size_t bytes) {
  return text.size() <= bytes ? text : "..." + text.substr(text.size() - bytes);
}

}  // namespace

// PATH entries win over the fixed directories, which are there because an ordinary user's PATH
// often lacks the sbin ones. Empty PATH entries are skipped. The result is empty when nothing
// matches.
std::string FindProgram(const std::string &name) {
  std::vector<std::string> dirs;
  if (const char *path = std::getenv("PATH")) {
    std::stringstream in(path);
    std::string dir;
    while (std::getline(in, dir, ':')) {
      if (!dir.empty()) {
        dirs.push_back(dir);
      }
    }
  }
  for (const char *dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    dirs.emplace_back(dir);
  }
  for (const std::string &dir : dirs) {
    std::string candidate = dir + "/" + name;
    if (Executable(candidate)) {
      return candidate;
    }
  }
  return {};
}

std::string MissingTools() {
  std::string missing;
  for (const char *program : {"cupsd", "lpadmin", "lp", "lpstat", "cancel", "gs", "bash"}) {
    if (FindProgram(program).empty()) {
      missing += std::string(missing.empty() ? "" : ", ") + program;
    }
  }
  // cups-filters: the PDF path to CUPS raster.
  std::string filters = SystemServerBin() + "/filter/";
  // Filters are checked by full path, since they live in the server's own directory and not on
  // PATH.
  for (const char *filter : {"pdftopdf", "gstoraster"}) {
    if (!Executable(filters + filter)) {
      missing += std::string(missing.empty() ? "" : ", ") + filters + filter;
    }
  }
  return missing.empty() ? std::string() : "not installed: " + missing;
}

// A failed start does not throw: ok_ turns false and error_ holds the script's status and stderr,
// so check those before using the other methods.
Scheduler::Scheduler(const std::string &filter, const std::string &models)
    : script_(std::string(DRUV_E2E_DIR) + "/private-cupsd.sh") {
  std::vector<std::string> argv = {
      FindProgram("bash"),     script_, "start", dir_.path(), filter, "--owner",
      std::to_string(getpid())};
  if (!models.empty()) {
    argv.insert(argv.end(), {"--models", models});
  }
  druvtest::RunResult r = druvtest::Run(argv);
  ok_ = r.status == 0;
  if (!ok_) {
    error_ = "private-cupsd.sh start failed (" + std::to_string(r.status) + "): " + r.err;
  }
}

// Runs even after a failed start, and ignores the result. dir_ still exists here, because members
// are destroyed only after this body ends.
Scheduler::~Scheduler() { druvtest::Run({FindProgram("bash"), script_, "stop", dir_.path()}); }

// Clients run with the environment from env(), which the direct script calls do not pass.
druvtest::RunResult Scheduler::Client(const std::string &program,
                                      const std::vector<std::string> &args,
                                      const std::string &input) const {
  std::vector<std::string> argv = {FindProgram(program)};
  argv.insert(argv.end(), args.begin(), args.end());
  return druvtest::Run(argv, env(), input);
}

std::string Scheduler::AddQueue(const std::string &name, const std::string &ppd,
                                const std::vector<std::string> &lpadmin_args) const {
  std::vector<std::string> argv = {FindProgram("bash"), script_, "queue", dir_.path(), name, ppd};
  argv.insert(argv.end(), lpadmin_args.begin(), lpadmin_args.end());
  druvtest::RunResult r = druvtest::Run(argv);
  if (r.status != 0) {
    return "adding queue " + name + " failed: " + r.err;
  }
  return {};
}

// Returns the job number, or 0 on failure. Only a failure writes to error, which must not be null.
int Scheduler::Print(const std::string &queue, const std::string &file,
                     const std::vector<std::string> &lp_args, std::string *error) const {
  std::vector<std::string> args = {"-d", queue};
  args.insert(args.end(), lp_args.begin(), lp_args.end());
  args.push_back(file);
  druvtest::RunResult r = Client("lp", args);
  // "request id is QUEUE-ID (1 file(s))"
  std::string marker = "request id is " + queue + "-";
  std::size_t at = r.out.find(marker);
  if (r.status != 0 || at == std::string::npos) {
    *error = "lp failed (" + std::to_string(r.status) + "): " + r.out + r.err;
    return 0;
  }
  // For queue "q" and "request id is q-12 (1 file(s))", the marker is 16 characters long, so atoi
  // starts at "12" and stops at the space.
  return std::atoi(r.out.c_str() + at + marker.size());
}

// Returns 0 when there is no connection, no response or no job-state attribute. Without a
// response, message keeps its old value.
int Scheduler::JobState(int job, std::string *message) const {
  http_t *http = httpConnect2(socket().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER, 1,
                              10000, nullptr);
  if (!http) {
    return 0;
  }
  ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  // cupsDoRequest frees the request, so only the response is deleted here. Text from ippGetString
  // belongs to the response and must be copied before that.
  ipp_t *response = cupsDoRequest(http, request, "/");
  int state = 0;
  if (response) {
    if (ipp_attribute_t *attr = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) {
      state = ippGetInteger(attr, 0);
    }
    if (message) {
      ipp_attribute_t *attr = ippFindAttribute(response, "job-printer-state-message", IPP_TAG_TEXT);
      const char *text = attr ? ippGetString(attr, 0, nullptr) : nullptr;
      *message = text ? text : "";
    }
    ippDelete(response);
  }
  httpClose(http);
  return state;
}

JobOutcome Scheduler::Wait(int job, int timeout_seconds) const {
  JobOutcome outcome;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  for (;;) {
    outcome.state = JobState(job, &outcome.message);
    // Canceled, aborted and completed are the highest job states, so this one comparison covers
    // every final state. A 0 from a failed query counts as unfinished and is retried until the
    // deadline.
    if (outcome.state >= IPP_JSTATE_CANCELED || std::chrono::steady_clock::now() > deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string path = capture_file(job);
  // The file is looked for whatever the state, so after a timeout captured says only that it
  // exists, not that the job finished.
  outcome.captured = std::filesystem::exists(path);
  if (outcome.captured) {
    outcome.data = druvtest::ReadFile(path);
  }
  return outcome;
}

std::string Scheduler::JobLog(int job) const {
  // The closing bracket keeps job 1 from matching lines of job 12.
  std::string tag = "[Job " + std::to_string(job) + "]";
  std::istringstream log(druvtest::ReadFile(dir_.file("log/error_log")));
  std::string line, lines;
  while (std::getline(log, line)) {
    // The environment and the argument list of every filter are noise here.
    if (line.find(tag) != std::string::npos && line.find("envp[") == std::string::npos) {
      lines += line + "\n";
    }
  }
  return Tail(lines, 6000);
}

std::string Scheduler::capture_file(int job) const {
  return dir_.file("capture/job-" + std::to_string(job) + ".druv");
}

// Returns true as soon as done() holds, or false once the time runs out. The watch reports entries
// that appear, vanish or are renamed, not writes to a file, so done should depend on the
// directory's entries.
bool WaitForDirectory(const std::string &dir, const std::function<bool()> &done,
                      int timeout_seconds) {
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch >= 0 && inotify_add_watch(watch, dir.c_str(),
                                      IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
    close(watch);
    watch = -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  // The first check comes after the watch is set up, so a change between the two still wakes poll.
  bool held = done();
  while (!held) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      break;
    }
    // Without a watch, look again every 50 ms.
    pollfd pfd{watch, POLLIN, 0};
    // With a watch, one poll may sleep for all the time left. Without one, 120 ms left gives waits
    // of about 50, 50 and 20 ms, and a descriptor count of 0 makes poll a plain sleep.
    const auto wait_ms = watch < 0 ? std::min<long long>(left.count(), 50) : left.count();
    if (poll(&pfd, watch < 0 ? 0 : 1, static_cast<int>(wait_ms)) > 0) {
      char events[4096];
      // Drains the queued events, or the next poll would return at once. The descriptor is
      // non-blocking, so read fails and ends the loop when none are left.
      while (read(watch, events, sizeof events) > 0) {
      }
    }
    held = done();
  }
  if (watch >= 0) {
    close(watch);
  }
  return held;
}

std::string MakePdf(const std::string &postscript, const std::string &pdf) {
  // A file's path given for its text makes a blank page without a word
  // from gs.
  if (postscript.rfind("%!", 0) != 0) {
    return "not PostScript text (a file's path?): " + postscript.substr(0, 60);
  }
  // The text is written beside the output, as "a.pdf.ps" for "a.pdf", and stays there afterwards.
  std::string ps = pdf + ".ps";
  druvtest::WriteFile(ps, postscript);
  // -dNOPAUSE and -dBATCH keep gs from waiting for input between pages or at its prompt after the
  // last one.
  druvtest::RunResult r = druvtest::Run({FindProgram("gs"), "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER",
                                         "-sDEVICE=pdfwrite", "-sOutputFile=" + pdf, ps});
  if (r.status != 0) {
    return "gs failed (" + std::to_string(r.status) + "): " + r.err + r.out;
  }
  return {};
}

}  // namespace druve2e
