#include "device.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "trouble.h"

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
// After the last byte, how long the printer may keep the connection open.
constexpr int kDrainSeconds = 10;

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

// A job's name as a file name in a folder: no control, non-ASCII or "/".
std::string FileNameOf(const char *job_name) {
  std::string name = job_name && *job_name ? job_name : "job";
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

bool JobOutput::Cancelled() {
  if (!cancelled_ && papplJobIsCanceled(job_)) {
    cancelled_ = true;
    error_.clear();
  }
  return cancelled_;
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

// A folder gets a file per job, named after the job, with the URI's
// "ext=" as its extension; anything else (a file, a character device) is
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
    path += "/" + FileNameOf(papplJobGetName(job_)) + "." + ext;
  }
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK, 0644);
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
      return false;
    }
    WaitFor(POLLOUT, kSliceMs);
    if (Cancelled()) {
      return false;
    }
    if (Clock::now() - progress > std::chrono::seconds(kStallSeconds)) {
      PrinterTrouble("Printer stopped reading");
    }
  }
  return true;
}

bool JobOutput::Finish() {
  if (file_) {
    const int fd = fd_;
    fd_ = -1;
    if (close(fd) != 0 && !Cancelled()) {
      error_ = "Unable to write to the printer: " + ErrnoText(errno);
      return false;
    }
    return !Cancelled();
  }
  if (!network_) {
    papplDeviceFlush(pappl_device_);
    return !Cancelled();
  }
  if (Cancelled()) {
    return false;
  }
  // The printer closes its end once it has read everything: a reset
  // instead means that bytes were lost.
  shutdown(fd_, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::seconds(kDrainSeconds);
  char buffer[4096];
  while (Clock::now() < deadline) {
    if (Cancelled()) {
      return false;
    }
    if (!WaitFor(POLLIN, kSliceMs)) {
      continue;
    }
    const ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) {
      PrinterFine();
      return true;
    }
    if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = "The printer closed the connection before it took the whole job (" +
               ErrnoText(errno) + ")";
      PrinterTrouble("Printer closed the connection");
      return false;
    }
  }
  papplLogJob(job_, PAPPL_LOGLEVEL_INFO, "The printer keeps the connection open; job sent.");
  PrinterFine();
  return true;
}

}  // namespace druvapp
