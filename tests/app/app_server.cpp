#include "app_server.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "as_user.h"
#include "scheduler.h"

extern char **environ;

namespace druvapptest {
namespace {

// The port the server reports it listens on, from its log; 0 before it
// says.  The server is started on port 0: PAPPL then takes the first port
// from 8000 up that it can bind, so no other process can take the port
// between its choice and its use.
int ListeningPort(const std::string &log) {
  static constexpr std::string_view kLine = "Listening for connections on '";
  for (std::size_t at = log.find(kLine); at != std::string::npos;
       at = log.find(kLine, at + kLine.size())) {
    const std::size_t end = log.find('\'', at + kLine.size());
    const std::size_t colon = log.rfind(':', end);
    if (end == std::string::npos || colon == std::string::npos || colon < at) {
      continue;
    }
    const int port = std::atoi(log.c_str() + colon + 1);
    if (port > 0) {
      return port;
    }
  }
  return 0;
}

// As root, PAPPL's command line and server meet on one system-wide socket
// (/run/<name>.sock), which parallel tests would share and which is the
// system's own.  The server and its command line therefore run as "nobody"
// there, and meet on a socket in the test's own TMPDIR.
bool AsNobody() { return getuid() == 0; }

void ChownTree(const std::string &path) {
  if (AsNobody()) {
    druvtest::Run(
        {"/bin/chown", "-R", std::to_string(kNobody) + ":" + std::to_string(kNobody), path});
  }
}

// In a forked child: the test's environment and user, then the program.
[[noreturn]] void ExecAsServerUser(const std::vector<std::string> &args,
                                   const std::map<std::string, std::string> &env) {
  for (const auto &[name, value] : env) {
    if (value.empty()) {
      unsetenv(name.c_str());
    } else {
      setenv(name.c_str(), value.c_str(), 1);
    }
  }
  if (AsNobody() && (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
    _exit(126);
  }
  std::vector<char *> argv;
  for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
  argv.push_back(nullptr);
  // A bare name is looked up in PATH, as a shell does.
  if (std::strchr(argv[0], '/')) {
    execv(argv[0], argv.data());
  } else {
    execvp(argv[0], argv.data());
  }
  _exit(127);
}

// The output goes to a file, not a pipe: a command that starts a server of
// its own leaves that server holding the output open.
druvtest::RunResult RunAsServerUser(const std::vector<std::string> &args,
                                    const std::map<std::string, std::string> &env,
                                    const std::string &output) {
  druvtest::RunResult result;
  const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    return result;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out, 1);
    dup2(out, 2);
    ExecAsServerUser(args, env);
  }
  close(out);
  int status = 0;
  waitpid(pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = druvtest::ReadFile(output);
  unlink(output.c_str());
  return result;
}

bool IsInteger(const std::string &text) {
  if (text.empty()) return false;
  std::size_t i = text[0] == '-' ? 1 : 0;
  if (i == text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

bool Terminal(int state) { return state >= IPP_JSTATE_CANCELED; }

}  // namespace

namespace {

ssize_t AppendBytes(void *context, ipp_uchar_t *data, size_t size) {
  static_cast<std::string *>(context)->append(reinterpret_cast<const char *>(data), size);
  return static_cast<ssize_t>(size);
}

}  // namespace

std::string Wire(ipp_t *request) {
  std::string bytes;
  ippWriteIO(&bytes, AppendBytes, 1, nullptr, request);
  ippDelete(request);
  return bytes;
}

long ProcStatusField(pid_t pid, const std::string &field) {
  const std::string status = druvtest::ReadFile("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find("\n" + field + ":");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + field.size() + 2);
}

ipp_t *PrinterRequest(ipp_op_t op, const std::string &printer_uri, int job_id, const char *user) {
  ipp_t *request = ippNewRequest(op);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
               printer_uri.c_str());
  if (job_id > 0) {
    ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", job_id);
  }
  if (user) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, user);
  }
  return request;
}

bool WaitUntil(const std::function<bool()> &done, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

void AddTypedAttribute(ipp_t *request, ipp_tag_t group, const std::string &name,
                       const std::string &value) {
  if (IsInteger(value)) {
    ippAddInteger(request, group, IPP_TAG_INTEGER, name.c_str(), std::atoi(value.c_str()));
  } else if (value == "true" || value == "false") {
    ippAddBoolean(request, group, name.c_str(), value == "true" ? 1 : 0);
  } else {
    ippAddString(request, group, IPP_TAG_KEYWORD, name.c_str(), nullptr, value.c_str());
  }
}

AppServer::AppServer() {
  mkdir(dir_.file("tmp").c_str(), 0700);
  mkdir(dir_.file("state").c_str(), 0700);
  mkdir(dir_.file("out").c_str(), 0700);
  ChownTree(dir_.path());
}

AppServer::~AppServer() {
  Stop();
  if (keep_) {
    druvtest::Run({"/bin/cp", "-a", dir_.path(), dir_.path() + ".kept"});
  }
}

std::map<std::string, std::string> AppServer::env() const {
  // Nothing may reach the user's own configuration or socket.
  // Sanitizer builds: PAPPL's own allocations held to exit are not ours,
  // and the list of suppressions used is no output of the program's.
  const char *lsan = std::getenv("LSAN_OPTIONS");
  const std::string suppress = std::string(lsan && *lsan ? lsan + std::string(":") : "") +
                               "suppressions=" DRUV_APP_TEST_DIR "/lsan.supp:print_suppressions=0";
  // Nor the system's mDNS daemon, should one run: a test's printers are
  // advertised only on a bus a test names (SetEnv).
  std::map<std::string, std::string> env = {
      {"TMPDIR", dir_.file("tmp")},
      {"HOME", dir_.path()},
      {"XDG_CONFIG_HOME", ""},
      {"LSAN_OPTIONS", suppress},
      {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir_.file("no-bus")}};
  for (const auto &[name, value] : extra_env_) {
    env[name] = value;
  }
  return env;
}

bool AppServer::Start(bool own_state) {
  port_ = 0;
  // A restart adds to the log: only what this start writes counts.
  const std::size_t log_before = log().size();
  std::vector<std::string> args = {
      DRUV_APP_BINARY,  "server", "-o", "server-port=0", "-o", "log-file=" + dir_.file("log"), "-o",
      "log-level=debug"};
  if (own_state) {
    args.insert(args.end(), {"-o", "state-directory=" + dir_.file("state")});
  }
  for (const std::string &option : options_) {
    args.push_back("-o");
    args.push_back(option);
  }
  if (host_ != "127.0.0.1") {
    args.insert(args.end(), {"-o", "listen-hostname=" + host_});
  }
  ChownTree(dir_.path());
  pid_ = fork();
  if (pid_ == 0) {
    ExecAsServerUser(args, env());
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    // The TCP port listens before the domain socket the command line uses
    // is made: a command sent in between finds no server and starts one of
    // its own.  PAPPL says "Starting system." once every listener is there.
    const std::string started = log().substr(std::min(log_before, log().size()));
    if (port_ == 0) {
      port_ = ListeningPort(started);
    }
    if (port_ != 0 && started.find("] Starting system.") != std::string::npos) {
      if (http_t *http = Connect()) {
        httpClose(http);
        return true;
      }
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "the server exited: " + log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  error_ = "the server does not answer";
  return false;
}

// Held jobs keep PAPPL 1.3's shutdown waiting for them, a minute at most:
// the fixture ends them first, as their tests are done with them.
void AppServer::EndHeldJobs() const {
  ipp_t *request = ippNewRequest(IPP_OP_GET_PRINTERS);
  const std::string system_uri = "ipp://" + host_ + ":" + std::to_string(port_) + "/ipp/system";
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, system_uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               "printer-name");
  ipp_t *printers = Ask(request);
  for (ipp_attribute_t *name = ippFindAttribute(printers, "printer-name", IPP_TAG_NAME); name;
       name = ippFindNextAttribute(printers, "printer-name", IPP_TAG_NAME)) {
    const std::string printer = ippGetString(name, 0, nullptr);
    ipp_t *jobs_request = PrinterRequest(IPP_OP_GET_JOBS, uri(printer));
    ippAddString(jobs_request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr,
                 "not-completed");
    static const char *const kWanted[] = {"job-id", "job-state"};
    ippAddStrings(jobs_request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2,
                  nullptr, kWanted);
    ipp_t *jobs = Ask(jobs_request);
    std::vector<int> held;
    int id = 0;
    for (ipp_attribute_t *attr = ippFirstAttribute(jobs); attr; attr = ippNextAttribute(jobs)) {
      const char *attr_name = ippGetName(attr);
      if (!attr_name) {
        id = 0;
      } else if (!std::strcmp(attr_name, "job-id")) {
        id = ippGetInteger(attr, 0);
      } else if (!std::strcmp(attr_name, "job-state") && id > 0 &&
                 ippGetInteger(attr, 0) == IPP_JSTATE_HELD) {
        held.push_back(id);
      }
    }
    ippDelete(jobs);
    for (const int job : held) {
      Cancel(printer, job);
    }
  }
  ippDelete(printers);
}

// The server's threads as gdb sees them, for a server that hangs.
std::string AppServer::Stacks() const {
  const druvtest::RunResult result =
      druvtest::Run({"/usr/bin/timeout", "60", "gdb", "-p", std::to_string(pid_), "-batch", "-ex",
                     "thread apply all bt"});
  return result.status == 0 ? result.out : "(gdb could not show them: " + result.err + ")";
}

void AppServer::Stop() {
  if (pid_ <= 0) {
    return;
  }
  EndHeldJobs();
  Cli({"shutdown"});
  // A shutdown takes a second or two (PAPPL looks for it once a second);
  // sanitizer builds on a loaded machine take longer.
  constexpr int kShutdownSeconds = 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kShutdownSeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A server that outlives "shutdown" is a fault of its own: the test that
  // stopped it fails, with where each thread was and the log's end.
  const std::string stacks = Stacks();
  const std::string text = log();
  ADD_FAILURE() << "the server was still running " << kShutdownSeconds
                << " s after \"shutdown\"; its threads:\n"
                << stacks << "\nthe end of its log:\n"
                << text.substr(text.size() > 8000 ? text.size() - 8000 : 0);
  Keep();
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void AppServer::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
}

bool AppServer::Terminate() {
  if (pid_ <= 0) {
    return true;
  }
  kill(pid_, SIGTERM);
  for (int i = 0; i < 400; ++i) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  Kill();
  return false;
}

std::string AppServer::uri(const std::string &printer) const {
  return "ipp://" + host_ + ":" + std::to_string(port_) + "/ipp/print/" + printer;
}

std::string AppServer::output(const std::string &job_name) const {
  // The folder printer's files are NAME-ID.druv, NAME-ID-N.druv for a name
  // and id met again: the last job of the name, its last file.
  std::string newest;
  std::pair<long, long> newest_key{-1, -1};
  for (const std::string &entry : Outputs()) {
    const std::string head = job_name + "-";
    if (entry.rfind(head, 0) != 0 || entry.size() < head.size() + 6 ||
        entry.compare(entry.size() - 5, 5, ".druv") != 0) {
      continue;
    }
    const std::string rest = entry.substr(head.size(), entry.size() - head.size() - 5);
    const std::size_t dash = rest.find('-');
    const std::string id = rest.substr(0, dash);
    const std::string count = dash == std::string::npos ? "1" : rest.substr(dash + 1);
    auto digits = [](const std::string &text) {
      return !text.empty() && text.size() < 10 &&
             text.find_first_not_of("0123456789") == std::string::npos;
    };
    if (digits(id) && digits(count) && std::pair{std::stol(id), std::stol(count)} > newest_key) {
      newest_key = {std::stol(id), std::stol(count)};
      newest = entry;
    }
  }
  const std::string path = dir_.file("out/" + newest);
  return !newest.empty() && access(path.c_str(), R_OK) == 0 ? druvtest::ReadFile(path)
                                                            : std::string();
}

std::vector<std::string> AppServer::Outputs() const {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir_.file("out").c_str())) {
    while (const dirent *entry = readdir(d)) {
      if (entry->d_name[0] != '.') {
        names.push_back(entry->d_name);
      }
    }
    closedir(d);
  }
  return names;
}

std::string AppServer::log() const {
  const std::string path = dir_.file("log");
  return access(path.c_str(), R_OK) == 0 ? druvtest::ReadFile(path) : std::string();
}

druvtest::RunResult AppServer::Cli(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {DRUV_APP_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  static std::atomic<int> count{0};
  // Sanitizer builds: a leak inside libcups (built without frame pointers)
  // shows which PAPPL command made it only when unwound the slow way.
  std::map<std::string, std::string> cli_env = env();
  cli_env["LSAN_OPTIONS"] += ":fast_unwind_on_malloc=0";
  return RunAsServerUser(argv, cli_env, dir_.file("cli-" + std::to_string(++count) + ".out"));
}

druvtest::RunResult AppServer::CliByName(const std::vector<std::string> &args) const {
  const std::string bin = dir_.file("bin");
  mkdir(bin.c_str(), 0755);
  symlink(DRUV_APP_BINARY, (bin + "/druv-printer-app").c_str());
  std::vector<std::string> argv = {"druv-printer-app"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> cli_env = env();
  const char *path = std::getenv("PATH");
  cli_env["PATH"] = bin + ":" + (path ? path : "/usr/bin:/bin");
  return RunAsServerUser(argv, cli_env, dir_.file("cli-by-name.out"));
}

std::string AppServer::AddPrinter(const std::string &name, const std::string &driver) const {
  const druvtest::RunResult result =
      Cli({"add", "-d", name, "-m", driver, "-v", "file://" + dir_.file("out") + "?ext=druv"});
  return result.status == 0 ? std::string() : result.out + result.err;
}

std::string AppServer::AddPrinterAt(const std::string &name, const std::string &driver,
                                    const std::string &device_uri) const {
  const druvtest::RunResult result = Cli({"add", "-d", name, "-m", driver, "-v", device_uri});
  return result.status == 0 ? std::string() : result.out + result.err;
}

JobResult AppServer::Print(const std::string &printer, const std::string &file,
                           const std::string &format, const std::string &job_name,
                           const std::map<std::string, std::string> &attrs) const {
  JobResult result = Submit(printer, file, format, job_name, attrs);
  if (result.status <= IPP_STATUS_OK_EVENTS_COMPLETE && result.id > 0) {
    result = Wait(printer, result);
  }
  return result;
}

// Each look is a request of its own (JobNow connects for it): under a
// sanitizer on a loaded machine a request on a kept-alive connection was
// once never seen by the server, and the wait sat out the server's
// 30-second idle limit.
JobResult AppServer::Wait(const std::string &printer, JobResult job, int seconds) const {
  job.state = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    const JobResult now = JobNow(printer, job.id);
    job.state = now.state;
    if (Terminal(job.state)) {
      job.reasons = now.reasons;
      job.message = now.message;
      return job;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return job;
}

JobResult AppServer::Wait(const std::string &printer, int job_id, int seconds) const {
  JobResult job;
  job.id = job_id;
  return Wait(printer, job, seconds);
}

JobResult AppServer::JobNow(const std::string &printer, int job_id) const {
  JobResult job;
  job.id = job_id;
  ipp_t *response = Ask(PrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, uri(printer), job_id));
  if (ipp_attribute_t *attr = ippFindAttribute(response, "job-state", IPP_TAG_ENUM)) {
    job.state = ippGetInteger(attr, 0);
  }
  char text[1024] = "";
  ippAttributeString(ippFindAttribute(response, "job-state-reasons", IPP_TAG_KEYWORD), text,
                     sizeof text);
  job.reasons = text;
  text[0] = '\0';
  ippAttributeString(ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT), text,
                     sizeof text);
  job.message = text;
  ippDelete(response);
  return job;
}

std::string AppServer::socket_path() const {
  return dir_.file("tmp/druv-printer-app" + std::to_string(AsNobody() ? kNobody : getuid()) +
                   ".sock");
}

http_t *AppServer::Connect() const {
  return httpConnect2(host_.c_str(), port_, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 10000,
                      nullptr);
}

ipp_t *AppServer::Ask(ipp_t *request) const {
  http_t *http = Connect();
  if (!http) {
    ippDelete(request);
    return nullptr;
  }
  ipp_t *response = cupsDoRequest(http, request, "/ipp/print");
  httpClose(http);
  return response;
}

ipp_status_t AppServer::Send(ipp_t *request, std::string *message) const {
  http_t *http = Connect();
  if (!http) {
    ippDelete(request);
    return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  }
  ippDelete(cupsDoRequest(http, request, "/ipp/print"));
  const ipp_status_t status = cupsLastError();
  if (message) {
    *message = cupsLastErrorString();
  }
  httpClose(http);
  return status;
}

ipp_status_t AppServer::Cancel(const std::string &printer, int job_id) const {
  return Send(PrinterRequest(IPP_OP_CANCEL_JOB, uri(printer), job_id));
}

JobResult AppServer::Submit(const std::string &printer, const std::string &file,
                            const std::string &format, const std::string &job_name,
                            const std::map<std::string, std::string> &attrs,
                            const std::function<void(ipp_t *)> &more) const {
  JobResult result;
  http_t *http = Connect();
  if (!http) {
    result.status = IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
    return result;
  }
  ipp_t *request = PrinterRequest(IPP_OP_PRINT_JOB, uri(printer));
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, job_name.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
               format.c_str());
  for (const auto &[name, value] : attrs) {
    AddTypedAttribute(request, IPP_TAG_JOB, name, value);
  }
  if (more) {
    more(request);
  }
  ipp_t *response = cupsDoFileRequest(http, request, "/ipp/print", file.c_str());
  result.status = cupsLastError();
  result.status_message = cupsLastErrorString();
  if (ipp_attribute_t *attr = ippFindAttribute(response, "job-id", IPP_TAG_INTEGER)) {
    result.id = ippGetInteger(attr, 0);
  }
  ippDelete(response);
  httpClose(http);
  return result;
}

ipp_status_t AppServer::SetPrinter(const std::string &printer,
                                   const std::map<std::string, std::string> &attrs,
                                   std::string *message) const {
  ipp_t *request = PrinterRequest(IPP_OP_SET_PRINTER_ATTRIBUTES, uri(printer));
  for (const auto &[name, value] : attrs) {
    AddTypedAttribute(request, IPP_TAG_PRINTER, name, value);
  }
  return Send(request, message);
}

std::string AppServer::PrinterAttribute(const std::string &printer, const std::string &name) const {
  ipp_t *request = PrinterRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, uri(printer), 0, nullptr);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
               name.c_str());
  ipp_t *response = Ask(request);
  char text[2048] = "";
  if (ipp_attribute_t *attr = ippFindAttribute(response, name.c_str(), IPP_TAG_ZERO)) {
    ippAttributeString(attr, text, sizeof text);
  }
  ippDelete(response);
  return text;
}

int AppServer::JobState(const std::string &printer, int job_id) const {
  ipp_t *response = Ask(PrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, uri(printer), job_id));
  ipp_attribute_t *state = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
  const int value = state ? ippGetInteger(state, 0) : 0;
  ippDelete(response);
  return value;
}

int AppServer::JobInteger(const std::string &printer, int job_id, const std::string &name) const {
  ipp_t *response = Ask(PrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, uri(printer), job_id));
  ipp_attribute_t *attr = ippFindAttribute(response, name.c_str(), IPP_TAG_INTEGER);
  const int value = attr ? ippGetInteger(attr, 0) : -1;
  ippDelete(response);
  return value;
}

std::string AppServer::JobAttribute(const std::string &printer, int job_id,
                                    const std::string &name) const {
  ipp_t *response = Ask(PrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, uri(printer), job_id));
  char text[2048] = "";
  ippAttributeString(ippFindAttribute(response, name.c_str(), IPP_TAG_ZERO), text, sizeof text);
  ippDelete(response);
  return text;
}

http_status_t AppServer::Get(const std::string &path, std::string *body) const {
  body->clear();
  http_t *http = Connect();
  if (!http) {
    return HTTP_STATUS_ERROR;
  }
  httpClearFields(http);
  http_status_t status = HTTP_STATUS_ERROR;
  if (httpGet(http, path.c_str()) == 0) {
    while ((status = httpUpdate(http)) == HTTP_STATUS_CONTINUE) {
    }
    char buffer[65536];
    ssize_t got;
    while ((got = httpRead2(http, buffer, sizeof buffer)) > 0) {
      body->append(buffer, static_cast<std::size_t>(got));
    }
  }
  httpClose(http);
  return status;
}

std::string AppServer::Post(const std::string &path, const std::string &content_type,
                            const std::string &body) const {
  http_t *http = Connect();
  if (!http) {
    return {};
  }
  // A preview's upload may wait for its turn, up to 15 s, after the page
  // has begun: longer than libcups' own 10 s wait for the next bytes.
  httpSetTimeout(http, 60.0, nullptr, nullptr);
  httpClearFields(http);
  httpSetField(http, HTTP_FIELD_CONTENT_TYPE, content_type.c_str());
  httpSetLength(http, body.size());
  std::string page;
  if (httpPost(http, path.c_str()) == 0 &&
      httpWrite2(http, body.data(), body.size()) == static_cast<ssize_t>(body.size())) {
    while (httpUpdate(http) == HTTP_STATUS_CONTINUE) {
    }
    char buffer[65536];
    ssize_t got;
    while ((got = httpRead2(http, buffer, sizeof buffer)) > 0) {
      page.append(buffer, static_cast<std::size_t>(got));
    }
  }
  httpClose(http);
  return page;
}

druvtest::RunResult AppServer::IppTool(const std::string &printer,
                                       const std::string &test_file) const {
  return druvtest::Run({druve2e::FindProgram("ipptool"), "-t", "-T", "30", uri(printer), test_file},
                       env());
}

}  // namespace druvapptest
