// How a job's bytes reach the printer.  Three faults in one file: each is
// mended by the connection a job's bytes go out on being the app's own per
// job (socket:// and file:// printers; other devices, usb://, go through
// PAPPL's device).  The tests are in tests/app/fault_test.cpp but for the
// last.
//
// The fault (device): PAPPL 1.3.1 shares a printer's device among its jobs,
// opens it before each job and retries it regardless of a cancel, which it
// then reports as printer-stopped.
// The fix: for network printers (socket://) every wait looks at the job's
// cancel flag ten times a second, a job is sent only once the printer's end
// has acknowledged its last byte, and a printer that refuses, stops reading
// or closes early is told apart and named.
// The tests: FaultyPrinter.Refuses, FaultyPrinter.StopsReading fail without
// it.
// Upstream: no upstream fix known.
//
// The fault (pages): PAPPL counts a page as it is drawn, before the printer
// has any of it.
// The fix: jobs/job-callbacks.cpp counts the labels the printer took (a
// job is sent only once the printer's end has acknowledged its last byte).
// The test: FaultyPrinter.RefusedJobCountsNothing fails without it.
// Upstream: no upstream fix known.
//
// The fault (folder): PAPPL names a folder's (file://) file after the job
// alone and writes over it.
// The fix: file:// printers get a file of their own per job the same way
// (in a folder a new one, never one that exists).
// The test: ServerTest.AFolderGetsANewFilePerJobAndNeverWritesThroughALink
// fails without it.
// Upstream: no upstream fix known.
#include "pappl13/printer-device.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "printers/printer-trouble.h"

// PAPPL 1.3.1 adds its own schemes only while none is registered, and keeps
// the first one registered under a name.  The app registers "socket" first
// and then has PAPPL add the rest (exported by its library, not declared in
// its headers).
extern "C" {
void _papplDeviceAddFileScheme(void);
void _papplDeviceAddNetworkSchemes(void);
void _papplDeviceAddUSBScheme(void);
}

namespace druvapp {
namespace {

using Clock = std::chrono::steady_clock;

// Cancel and stall checks this often.
constexpr int kSliceMs = 100;
// Between two connection attempts to a printer that refused.
constexpr int kRetryMs = 2000;

// ---- PAPPL's side of a socket:// device --------------------------------

// PAPPL 1.3 opens a printer's device before every job, shares it between
// jobs, retries a refused one every five seconds without looking at cancel
// and closes it from whichever job ends last; a job it starts twice opens a
// file:// device twice, the second time emptying what the first wrote.  Its
// socket:// and file:// devices therefore open nothing: each job connects or
// opens its file on its own (JobOutput).
bool OpenLazy(pappl_device_t *, const char *, const char *) { return true; }
void CloseLazy(pappl_device_t *) {}
ssize_t ReadNothing(pappl_device_t *, void *, size_t) { return 0; }
ssize_t WriteNowhere(pappl_device_t *, const void *, size_t) {
  errno = EIO;
  return -1;
}

bool IsSocketUri(const char *uri) { return uri && std::strncmp(uri, "socket://", 9) == 0; }
bool IsFileUri(const char *uri) { return uri && std::strncmp(uri, "file:", 5) == 0; }

// Files of one job's name and id a folder may hold before a job fails.
constexpr int kMaxSameName = 1000;

// A job's name as a file name in a folder: no control, non-ASCII or "/",
// short enough for any file system with the id and extension added.
std::string FileNameOf(const char *job_name) {
  std::string name = job_name && *job_name ? job_name : "job";
  name.resize(std::min<std::size_t>(name.size(), 160));
  for (char &c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < ' ' || byte >= 0x7f || c == '/') {
      c = '_';
    }
  }
  return name == "." || name == ".." ? "job" : name;
}

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

void AddDeviceSchemes() {
  papplDeviceAddScheme("socket", PAPPL_DEVTYPE_SOCKET, nullptr, OpenLazy, CloseLazy, ReadNothing,
                       WriteNowhere, nullptr, nullptr);
  papplDeviceAddScheme("file", PAPPL_DEVTYPE_FILE, nullptr, OpenLazy, CloseLazy, ReadNothing,
                       WriteNowhere, nullptr, nullptr);
  _papplDeviceAddFileScheme();
  _papplDeviceAddNetworkSchemes();
  _papplDeviceAddUSBScheme();
}

JobOutput::JobOutput(pappl_job_t *job, pappl_device_t *device)
    : job_(job), printer_(papplJobGetPrinter(job)), pappl_device_(device) {}

JobOutput::~JobOutput() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

// A cancel ends the job as the user's, whatever the printer was doing:
// PAPPL 1.3 keeps the reasons a processing job had when it was cancelled.
bool JobOutput::Cancelled() {
  if (!cancelled_ && papplJobIsCanceled(job_)) {
    cancelled_ = true;
    error_.clear();
    papplJobSetReasons(job_, PAPPL_JREASON_JOB_CANCELED_BY_USER, PAPPL_JREASON_PRINTER_STOPPED);
  }
  return cancelled_;
}

// What the printer has of the job: for a network printer the bytes its end
// has acknowledged (SIOCOUTQ counts those sent but not acknowledged, and
// the FIN of our shutdown as one more), else every byte written.
std::size_t JobOutput::Taken() {
  if (!network_) {
    return written_;
  }
  int unsent = 0;
  if (ioctl(fd_, SIOCOUTQ, &unsent) != 0 || unsent < 0) {
    return peer_closed_ ? written_ : reported_;
  }
  const std::size_t pending = static_cast<std::size_t>(unsent) - (shut_ && unsent > 0 ? 1 : 0);
  return pending >= written_ ? 0 : written_ - pending;
}

void JobOutput::ReportTaken(std::size_t taken) {
  if (taken > reported_) {
    reported_ = taken;
    if (on_taken_) {
      on_taken_(taken);
    }
  }
}

// The trouble goes where users look: the job's message and reasons, the
// printer's "offline" reason, and the log.
void JobOutput::PrinterTrouble(const std::string &why) {
  if (!trouble_) {
    papplLogPrinter(printer_, PAPPL_LOGLEVEL_ERROR, "%s", why.c_str());
  }
  trouble_ = true;
  papplJobSetMessage(job_, "%s", why.c_str());
  papplJobSetReasons(job_, PAPPL_JREASON_PRINTER_STOPPED, PAPPL_JREASON_NONE);
  papplPrinterSetReasons(printer_, PAPPL_PREASON_OFFLINE, PAPPL_PREASON_NONE);
  SetPrinterTrouble(papplPrinterGetID(printer_), papplPrinterGetName(printer_), why);
}

void JobOutput::PrinterFine() {
  if (trouble_) {
    trouble_ = false;
    papplJobSetMessage(job_, "Printing");
    papplJobSetReasons(job_, PAPPL_JREASON_NONE, PAPPL_JREASON_PRINTER_STOPPED);
    papplPrinterSetReasons(printer_, PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE);
  }
  ClearPrinterTrouble(papplPrinterGetID(printer_));
}

bool JobOutput::WaitFor(short events, int timeout_ms) {
  pollfd entry{fd_, events, 0};
  return poll(&entry, 1, timeout_ms) > 0;
}

// One attempt at every address of the printer; false with *why set.
bool JobOutput::ConnectOnce(std::string *why) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *list = nullptr;
  const std::string port = std::to_string(port_);
  if (const int status = getaddrinfo(host_.c_str(), port.c_str(), &hints, &list); status != 0) {
    *why = "Unable to look up the printer " + host_ + ": " + gai_strerror(status);
    return false;
  }
  *why = "Connection refused";
  for (const addrinfo *a = list; a && !Cancelled(); a = a->ai_next) {
    fd_ = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd_ < 0) {
      *why = ErrnoText(errno);
      continue;
    }
    int error = connect(fd_, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    const auto deadline = Clock::now() + std::chrono::seconds(kConnectSeconds);
    while (error == EINPROGRESS && !Cancelled() && Clock::now() < deadline) {
      if (WaitFor(POLLOUT, kSliceMs)) {
        socklen_t size = sizeof error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
      }
    }
    if (error == 0) {
      freeaddrinfo(list);
      return true;
    }
    *why = error == EINPROGRESS ? "The printer does not answer" : ErrnoText(error);
    close(fd_);
    fd_ = -1;
  }
  freeaddrinfo(list);
  return false;
}

// A folder gets a file per job, named after the job and its id, with the
// URI's "ext=" as its extension; anything else (a file, a character device) is
// written itself.
bool JobOutput::OpenFile(const char *uri) {
  char scheme[32], userpass[256], host[256], resource[1024];
  int port = 0;
  httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, userpass, sizeof userpass, host,
                  sizeof host, &port, resource, sizeof resource);
  std::string path = resource;
  std::string ext = "prn";
  if (const std::size_t query = path.find('?'); query != std::string::npos) {
    const std::string options = path.substr(query + 1);
    path.resize(query);
    if (options.rfind("ext=", 0) == 0 && options.find('/') == std::string::npos) {
      ext = options.substr(4);
    }
  }
  struct stat info {};
  if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    // A new file per job, never one that exists: the job's id tells two
    // jobs of one name apart, a count two printers sharing the folder
    // (and a job printed again after a restart).  O_EXCL also never
    // follows a link planted under the name.
    const std::string stem =
        path + "/" + FileNameOf(papplJobGetName(job_)) + "-" + std::to_string(papplJobGetID(job_));
    for (int n = 1; fd_ < 0 && n <= kMaxSameName; ++n) {
      path = stem + (n > 1 ? "-" + std::to_string(n) : "") + "." + ext;
      fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NONBLOCK, 0644);
      if (fd_ < 0 && errno != EEXIST) {
        break;
      }
    }
  } else {
    fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
  }
  if (fd_ < 0) {
    error_ = "Unable to open " + path + ": " + ErrnoText(errno);
    return false;
  }
  file_ = true;
  return true;
}

bool JobOutput::Open() {
  const char *uri = papplPrinterGetDeviceURI(printer_);
  if (IsFileUri(uri)) {
    return OpenFile(uri);
  }
  if (!IsSocketUri(uri)) {
    if (!pappl_device_) {
      error_ = "Unable to open the printer";
    }
    return pappl_device_ != nullptr;
  }
  char scheme[32], userpass[256], host[256], resource[256];
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof scheme, userpass, sizeof userpass,
                      host, sizeof host, &port_, resource, sizeof resource) < HTTP_URI_STATUS_OK) {
    error_ = "Bad printer address";
    return false;
  }
  host_ = host;
  network_ = true;
  std::string why;
  while (!ConnectOnce(&why)) {
    if (Cancelled()) {
      return false;
    }
    PrinterTrouble(why);
    for (int waited = 0; waited < kRetryMs; waited += kSliceMs) {
      if (Cancelled()) {
        return false;
      }
      if (!papplSystemIsRunning(papplPrinterGetSystem(printer_))) {
        error_ = why;
        return false;
      }
      usleep(kSliceMs * 1000);
    }
  }
  PrinterFine();
  // An earlier job's trouble is over once a job gets through.
  papplPrinterSetReasons(printer_, PAPPL_PREASON_NONE, PAPPL_PREASON_OFFLINE);
  return true;
}

bool JobOutput::Write(const char *data, std::size_t length) {
  if (Cancelled()) {
    return false;
  }
  if (!network_ && !file_) {
    if (papplDeviceWrite(pappl_device_, data, length) != static_cast<ssize_t>(length)) {
      error_ = "Unable to send the job to the printer";
      return false;
    }
    written_ += length;
    return true;
  }
  auto progress = Clock::now();
  while (length > 0) {
    const ssize_t sent =
        file_ ? write(fd_, data, length) : send(fd_, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      data += sent;
      length -= static_cast<std::size_t>(sent);
      written_ += static_cast<std::size_t>(sent);
      progress = Clock::now();
      PrinterFine();
      ReportTaken(Taken());
      continue;
    }
    if (sent <= 0 && file_ && errno != EAGAIN && errno != EINTR) {
      error_ = "Unable to write to the printer: " + ErrnoText(sent == 0 ? EIO : errno);
      return false;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = "The printer closed the connection after " + std::to_string(written_) + " bytes (" +
               ErrnoText(errno) + ")";
      PrinterTrouble("Printer closed the connection");
      // What it acknowledged before is still the printer's.
      ReportTaken(Taken());
      return false;
    }
    WaitFor(POLLOUT, kSliceMs);
    if (Cancelled()) {
      return false;
    }
    ReportTaken(Taken());
    if (Clock::now() - progress > std::chrono::seconds(kStallSeconds)) {
      PrinterTrouble("Printer stopped reading");
    }
  }
  return true;
}

bool JobOutput::Finish() {
  if (file_) {
    return FinishFile();
  }
  if (!network_) {
    papplDeviceFlush(pappl_device_);
    if (Cancelled()) {
      return false;
    }
    ReportTaken(written_);
    return true;
  }
  return FinishSocket();
}

// Written is not yet on the disk or the device: synced where that applies
// (a pipe or a terminal has nothing to sync).
bool JobOutput::FinishFile() {
  const int fd = fd_;
  fd_ = -1;
  const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == EROFS || errno == ENOTSUP;
  const int sync_error = errno;
  if (close(fd) != 0 || !synced) {
    if (Cancelled()) {
      return false;
    }
    error_ = "Unable to write to the printer: " + ErrnoText(synced ? errno : sync_error);
    return false;
  }
  if (Cancelled()) {
    return false;
  }
  ReportTaken(written_);
  return true;
}

// A byte in the kernel's send queue has not reached the printer: the job is
// sent once the printer's end has acknowledged every byte and our shutdown,
// or has closed its side after reading all.  What the printer sends back
// meanwhile is read, so that closing never resets the connection under
// bytes it still holds.  A reset, or a close with bytes left, means bytes
// were lost.
bool JobOutput::FinishSocket() {
  if (Cancelled()) {
    return false;
  }
  shutdown(fd_, SHUT_WR);
  shut_ = true;
  auto progress = Clock::now();
  std::size_t last = Taken();
  char buffer[4096];
  for (;;) {
    const std::size_t taken = Taken();
    ReportTaken(taken);
    if (taken >= written_) {
      PrinterFine();
      return true;
    }
    if (taken > last) {
      last = taken;
      progress = Clock::now();
      PrinterFine();
    } else if (Clock::now() - progress > std::chrono::seconds(kStallSeconds)) {
      PrinterTrouble("Printer stopped reading");
    }
    if (Cancelled()) {
      return false;
    }
    int error = 0;
    if (peer_closed_) {
      // Nothing more to read; a half-closed printer may still be reading,
      // one that went away resets the connection.
      usleep(kSliceMs * 1000);
      socklen_t size = sizeof error;
      getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &size);
    } else if (WaitFor(POLLIN, kSliceMs)) {
      const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (got == 0) {
        peer_closed_ = true;
      } else if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        error = errno;
      }
    }
    if (error != 0) {
      error_ = "The printer closed the connection before it took the whole job (" +
               ErrnoText(error) + ")";
      PrinterTrouble("Printer closed the connection");
      ReportTaken(Taken());
      return false;
    }
  }
}

}  // namespace druvapp
