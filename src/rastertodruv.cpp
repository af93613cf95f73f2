#include "rastertodruv.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "debug.h"

namespace {

// Set once the printer's descriptor has failed for good: later writes are
// dropped so one broken backend gives one log line, not thousands.
bool g_printer_failed = false;

}  // namespace

// ---- Printer output channel ----------------------------------------------

ssize_t printer_write(const char *data, size_t length) {
  if (g_printer_failed) {
    return -1;
  }
  // A label stream with a hole in it is garbage to the printer, so short and
  // interrupted writes are continued until every byte is out.
  const int fd = fileno(stdout);
  size_t done = 0;
  while (done < length) {
    ssize_t n = write(fd, data + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd pfd{fd, POLLOUT, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    g_printer_failed = true;
    Error_Log(6, "Unable to write to printer: %s\n", n < 0 ? std::strerror(errno) : "no progress");
    return -1;
  }
  return static_cast<ssize_t>(done);
}

ssize_t printer_puts(const char *text) { return printer_write(text, std::strlen(text)); }

int printer_printf(const char *format, ...) {
  int size = 128;
  for (;;) {
    char *buffer = static_cast<char *>(std::malloc(static_cast<size_t>(size)));
    if (!buffer) {
      return -1;
    }
    va_list ap;
    va_start(ap, format);
    int length = std::vsnprintf(buffer, static_cast<size_t>(size), format, ap);
    va_end(ap);
    if (length >= 0 && length < size) {
      ssize_t written = printer_write(buffer, static_cast<size_t>(length));
      std::free(buffer);
      return static_cast<int>(written);
    }
    std::free(buffer);
    // Sizes of 2^31 bytes or more are never allocated.
    if (length >= 0) {
      if (length == std::numeric_limits<int>::max()) {
        return -1;
      }
      size = length + 1;
    } else {
      if (size > std::numeric_limits<int>::max() / 2) {
        return -1;
      }
      size *= 2;
    }
  }
}

bool PrinterFailed() { return g_printer_failed; }

int rastertodruv_main(int, char **) { return 1; }
