// A druv-printer-app server of a test's own: its state, spool, domain
// socket and printer output all inside one temporary directory, on the
// loopback port it chose itself.  Printers write each job to out/<job-name>.druv.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <cups/cups.h>

#include "sanitized.h"
#include "test_util.h"

namespace druvapptest {

struct JobResult {
  int id = 0;
  ipp_status_t status = IPP_STATUS_OK;  // of the Print-Job request
  std::string status_message;
  int state = 0;  // final job-state (9 completed, 8 aborted, 7 canceled)
  std::string reasons;
  std::string message;
};

class AppServer {
 public:
  AppServer();
  // Keeps the directory when a test failed, for its log.
  void Keep() { keep_ = true; }
  ~AppServer();
  AppServer(const AppServer &) = delete;
  AppServer &operator=(const AppServer &) = delete;

  // A "name=value" server option for the next starts.
  void AddOption(const std::string &option) { options_.push_back(option); }
  // Before Start: the server listens on this address instead of the
  // loopback (the test's own clients then use it too), and gets these
  // environment variables (its command line too).
  void Listen(const std::string &host) { host_ = host; }
  void SetEnv(const std::string &name, const std::string &value) { extra_env_[name] = value; }
  const std::string &host() const { return host_; }
  pid_t pid() const { return pid_; }
  // How the last server stopped by Stop ended: its exit status, or 128 +
  // the signal that ended it.
  int exit_status() const { return exit_status_; }

  // Starts the server and waits until it answers; false with error() set.
  // Without own_state the server finds its folders itself, as a user's
  // first start does (under the test's HOME).
  bool Start(bool own_state = true);
  // Ends its held jobs, shuts it down through its own command line and
  // waits for the process; a server still running 20 s later fails the
  // test (with its threads' stacks and the end of its log) and is killed.
  void Stop();
  // Ends it with SIGKILL, as a crash would.
  void Kill();
  // Ends it with SIGTERM, as a service manager does, and waits for the
  // process: false when it had to be killed after 20 seconds.
  bool Terminate();
  const std::string &error() const { return error_; }

  int port() const { return port_; }
  std::string uri(const std::string &printer) const;
  const druvtest::TempDir &dir() const { return dir_; }
  // The domain socket the server and its command line meet on, in the
  // test's TMPDIR (named for the server's user).
  std::string socket_path() const;
  std::string output(const std::string &job_name) const;
  // The names of the files the printers wrote to out/.
  std::vector<std::string> Outputs() const;
  std::string log() const;

  // Runs "druv-printer-app ARGS" as a client of this server.
  druvtest::RunResult Cli(const std::vector<std::string> &args) const;
  // The same run by its name alone, found through PATH in a folder of the
  // test's own (bin/, a link to the program), as an installed program is.
  druvtest::RunResult CliByName(const std::vector<std::string> &args) const;
  // Adds a printer of this driver writing to out/; empty or the error.
  std::string AddPrinter(const std::string &name, const std::string &driver) const;
  // The same with a device URI of the test's choice.
  std::string AddPrinterAt(const std::string &name, const std::string &driver,
                           const std::string &device_uri) const;

  // Sends a Print-Job with the file and extra attributes ("name=value" as
  // ipptool's -o would type them; integers, booleans and keywords are told
  // apart by their value) and, when accepted, waits for its end.
  JobResult Print(const std::string &printer, const std::string &file, const std::string &format,
                  const std::string &job_name,
                  const std::map<std::string, std::string> &attrs = {}) const;
  // The Print-Job alone: the job's id, or the refusal.  `more` may add
  // attributes of its own to the request.
  JobResult Submit(const std::string &printer, const std::string &file, const std::string &format,
                   const std::string &job_name,
                   const std::map<std::string, std::string> &attrs = {},
                   const std::function<void(ipp_t *)> &more = {}) const;
  // Waits until the job ends: its state, message and reasons then (the
  // state last seen when it did not end within the time, 0 when none was).
  JobResult Wait(const std::string &printer, JobResult job, int seconds = 30) const;
  // The same for a job known by its id alone.
  JobResult Wait(const std::string &printer, int job_id, int seconds = 30) const;
  // The job's state, message and reasons as they are now (state 0 when
  // they cannot be read).
  JobResult JobNow(const std::string &printer, int job_id) const;
  // Cancel-Job; the IPP status.
  ipp_status_t Cancel(const std::string &printer, int job_id) const;
  // Set-Printer-Attributes with the given values; the IPP status.
  ipp_status_t SetPrinter(const std::string &printer,
                          const std::map<std::string, std::string> &attrs,
                          std::string *message = nullptr) const;
  // One printer attribute as text (empty when absent).
  std::string PrinterAttribute(const std::string &printer, const std::string &name) const;
  // The job's job-state now (0 when it cannot be read).
  int JobState(const std::string &printer, int job_id) const;
  // One integer attribute of the job (-1 when absent).
  int JobInteger(const std::string &printer, int job_id, const std::string &name) const;
  // One job attribute as text (empty when absent).
  std::string JobAttribute(const std::string &printer, int job_id, const std::string &name) const;

  // A connection to the server's IPP port; nullptr when it does not answer.
  http_t *Connect() const;
  // Sends the request (and frees it) on a connection of its own; the IPP
  // status, with its message when asked for.
  ipp_status_t Send(ipp_t *request, std::string *message = nullptr) const;
  // The same, the response kept for the caller to free (nullptr without a
  // connection).
  ipp_t *Ask(ipp_t *request) const;

  // GET of a path from this server; the HTTP status, and the body in *body
  // (HTTP_STATUS_ERROR and an empty body without a connection).
  http_status_t Get(const std::string &path, std::string *body) const;
  // POST of a body of this content type, as a browser sends a form; the
  // page that comes back (empty without one).
  std::string Post(const std::string &path, const std::string &content_type,
                   const std::string &body) const;

  // ipptool -t against a printer with a test file; the result.
  druvtest::RunResult IppTool(const std::string &printer, const std::string &test_file) const;

  std::map<std::string, std::string> env() const;

 private:
  void EndHeldJobs() const;
  std::string Stacks() const;

  druvtest::TempDir dir_;
  std::string host_ = "127.0.0.1";
  std::map<std::string, std::string> extra_env_;
  int port_ = 0;
  pid_t pid_ = -1;
  int exit_status_ = -1;
  std::string error_;
  std::vector<std::string> options_;
  bool keep_ = false;
};

// A request of this operation on the printer at printer_uri: its
// printer-uri, then its job-id when job_id > 0, then requesting-user-name
// (left out when user is nullptr).
ipp_t *PrinterRequest(ipp_op_t op, const std::string &printer_uri, int job_id = 0,
                      const char *user = "test");

// Asks done() every 50 ms until it says true or the seconds are over; its
// last answer.
bool WaitUntil(const std::function<bool()> &done, int seconds);

// Adds attributes typed from their text to an IPP request.
void AddTypedAttribute(ipp_t *request, ipp_tag_t group, const std::string &name,
                       const std::string &value);

// The request's bytes as a client sends them (the request freed).
std::string Wire(ipp_t *request);

// A number of the process's /proc status ("VmRSS", "VmHWM" in KiB,
// "Threads"); -1 when there is none.
long ProcStatusField(pid_t pid, const std::string &field);

}  // namespace druvapptest
