// A network label printer of a test's own: a raw socket listener on the
// loopback that takes one connection at a time and keeps the bytes of each.
// It can also stop reading or close its end after a number of bytes, the
// faults a printer shows when its paper runs out or it is switched off.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace druvapptest {

class FakePrinter {
 public:
  enum class Mode {
    kRead,        // reads each connection to its end
    kStall,       // accepts, then reads nothing
    kCloseAfter,  // reads close_after bytes, then closes
  };

  // port 0: any free one.
  explicit FakePrinter(Mode mode = Mode::kRead, std::size_t close_after = 0, int port = 0);
  ~FakePrinter();
  FakePrinter(const FakePrinter &) = delete;
  FakePrinter &operator=(const FakePrinter &) = delete;

  int port() const { return port_; }
  std::string uri() const { return "socket://127.0.0.1:" + std::to_string(port_); }
  // For the next connections; a stalled one is dropped.
  void SetMode(Mode mode, std::size_t close_after = 0);
  // The connections from this one on (1 for the first) stall, whatever the
  // mode: the printer takes some jobs whole, then stops in the next.
  void StallFrom(int connection) { stall_from_ = connection; }
  // The bytes of each connection read to its end, in order.
  std::vector<std::string> Jobs() const;
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void Serve();
  void Take(int fd, bool stall);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> stall_from_{0};
  mutable std::mutex mutex_;
  Mode mode_;
  std::size_t close_after_;
  std::vector<std::string> jobs_;
  std::thread thread_;
};

// A loopback port that nothing listens on: a printer that refuses.
int RefusingPort();

}  // namespace druvapptest
