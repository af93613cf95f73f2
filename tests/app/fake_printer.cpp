/*
 * Plays a network printer on a background thread. The constructor opens the listener and starts
 * Serve, which accepts one connection at a time and hands it to Take until the destructor sets
 * stop_. Take reads as the current mode says and stores a job's bytes when the input ends. The
 * mode and the stored jobs are shared with the test's thread under mutex_, while the stop flag and
 * counters are atomic.
 */
#include "fake_printer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

namespace druvapptest {
namespace {

// Returns the listening descriptor, or -1 with *port untouched. Port 0 lets the kernel choose, and
// getsockname then reports the choice.
int Listen(int *port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(*port));
  const int reuse = 1;
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  }
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // A small window, so that a printer that stops reading is felt soon.
  const int window = 4096;
  // Set before listen(), since accepted connections inherit the listener's buffer size.
  if (fd >= 0) {
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
  }
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(fd, 16) != 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &length) != 0) {
    if (fd >= 0) {
      close(fd);
    }
    return -1;
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

bool Readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return poll(&entry, 1, timeout_ms) > 0;
}

}  // namespace

FakePrinter::FakePrinter(Mode mode, std::size_t close_after, int port)
    : port_(port), mode_(mode), close_after_(close_after) {
  listener_ = Listen(&port_);
  if (listener_ >= 0) {
    thread_ = std::thread([this] { Serve(); });
  }
}

// Joins before closing, because Serve still polls listener_; its waits of 100 ms bound the delay.
FakePrinter::~FakePrinter() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
  if (listener_ >= 0) {
    close(listener_);
  }
}

void FakePrinter::SetMode(Mode mode, std::size_t close_after) {
  std::lock_guard<std::mutex> lock(mutex_);
  mode_ = mode;
  close_after_ = close_after;
}

std::vector<std::string> FakePrinter::Jobs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_;
}

void FakePrinter::Serve() {
  while (!stop_) {
    if (!Readable(listener_, 100)) {
      continue;
    }
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int number = ++connections_;
      // With stall_from_ at 2, connection 1 follows mode_ and later ones stall; 0 turns this off.
      Take(fd, stall_from_ > 0 && number >= stall_from_);
      close(fd);
    }
  }
}

// One connection as the current mode has it.
void FakePrinter::Take(int fd, bool stall) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    Mode mode;
    std::size_t limit;
    {
      // Copied afresh each pass, so SetMode also reaches an open connection, and no lock is held
      // while waiting.
      std::lock_guard<std::mutex> lock(mutex_);
      mode = stall ? Mode::kStall : mode_;
      limit = close_after_;
    }
    if (stop_) {
      return;
    }
    if (mode == Mode::kStall) {
      // Held unread until the mode changes or another job knocks.
      pollfd entry{listener_, POLLIN, 0};
      poll(&entry, 1, 100);
      // Left unaccepted here; Serve takes it next.
      if (entry.revents & POLLIN) {
        return;
      }
      continue;
    }
    std::size_t want = sizeof buffer;
    if (mode == Mode::kCloseAfter) {
      if (bytes.size() >= limit) {
        return;
      }
      // Never reads past the limit: of 133120 bytes, eight full reads leave 2048 for the ninth.
      want = std::min(want, limit - bytes.size());
    }
    if (!Readable(fd, 100)) {
      continue;
    }
    const ssize_t got = read(fd, buffer, want);
    if (got <= 0) {
      // The other returns store nothing.
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(bytes);
      return;
    }
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

int RefusingPort() {
  int port = 0;
  const int fd = Listen(&port);
  if (fd >= 0) {
    close(fd);
  }
  return port;
}

}  // namespace druvapptest
