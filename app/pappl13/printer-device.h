// The connection a job's bytes go out on: the app's own per job for
// network printers and files, PAPPL's device for the rest
// (printer-device.cpp says why).
#pragma once

#include <pappl/pappl.h>

#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace druvapp {

// Registers the app's "socket" scheme ahead of PAPPL's own; call once, before
// any device is opened.
void AddDeviceSchemes();

// How long a printer may take no byte before it counts as stopped, and how
// long a connection attempt may take.
inline constexpr int kStallSeconds = 5;
inline constexpr int kConnectSeconds = 10;

class JobOutput {
 public:
  // device: what PAPPL opened for the job (used for schemes other than
  // socket://).
  JobOutput(pappl_job_t *job, pappl_device_t *device);
  ~JobOutput();
  JobOutput(const JobOutput &) = delete;
  JobOutput &operator=(const JobOutput &) = delete;

  // Connects, retrying while the printer refuses, until connected, cancelled
  // or the system stops.  False with error() set (empty when cancelled).
  bool Open();
  // Writes every byte; false when cancelled or the printer failed.
  bool Write(const char *data, std::size_t length);
  // Hands the last bytes over and waits until the printer took them all: a
  // network printer's end has acknowledged every byte (its send queue is
  // empty), a file is synced, a device flushed.  While the printer takes
  // nothing the printer's state says so and the wait goes on, as it does
  // for a printer out of labels; a cancel ends it.
  bool Finish();
  // Called with the count of bytes the printer has taken so far, whenever
  // it may have grown (bytes in the kernel's send queue are not taken).
  void OnTaken(std::function<void(std::size_t)> taken) { on_taken_ = std::move(taken); }

  bool cancelled() const { return cancelled_; }
  // Why the job could not be sent, for the job's state message.
  const std::string &error() const { return error_; }
  std::size_t written() const { return written_; }

 private:
  bool Cancelled();
  bool ConnectOnce(std::string *why);
  bool OpenFile(const char *uri);
  bool WaitFor(short events, int timeout_ms);
  std::size_t Taken();
  void ReportTaken(std::size_t taken);
  bool FinishFile();
  bool FinishSocket();
  void PrinterTrouble(const std::string &why);
  void PrinterFine();

  pappl_job_t *job_;
  pappl_printer_t *printer_;
  pappl_device_t *pappl_device_;
  std::string host_;
  int port_ = 0;
  int fd_ = -1;
  bool network_ = false;
  bool file_ = false;
  bool cancelled_ = false;
  bool trouble_ = false;
  bool shut_ = false;  // our side shut down for writing
  bool peer_closed_ = false;
  std::size_t written_ = 0;
  std::size_t reported_ = 0;
  std::function<void(std::size_t)> on_taken_;
  std::string error_;
};

}  // namespace druvapp
