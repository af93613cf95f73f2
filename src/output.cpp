#include "output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "cupsfile.h"
#include "debug.h"
#include "druv/debug.h"
#include "job.h"

namespace {

// A pipe takes this much at once, without blocking, whenever poll finds
// room in it.
constexpr std::size_t kPipePiece = PIPE_BUF;

// How much a write to `fd` may take without blocking: an empty pipe takes
// its whole size at once; otherwise PIPE_BUF, which a pipe that poll finds
// writable always has room for.
std::size_t PieceFor(int fd, bool fifo) {
  int unread = -1;
  if (fifo && ioctl(fd, FIONREAD, &unread) == 0 && unread == 0) {
    const int size = fcntl(fd, F_GETPIPE_SZ);
    if (size > static_cast<int>(kPipePiece)) {
      return static_cast<std::size_t>(size);
    }
  }
  return kPipePiece;
}

// The filter's job writes to standard output.  Only a signal ends a write
// blocked on a pipe, and SIGTERM may land just before the write begins; so
// the bytes go to a pipe in pieces it takes at once, each after a wait that
// looks at the cancel flag again every tenth of a second.  Once cancelled,
// WriteAll finishes the label only while the backend keeps reading.
ssize_t WriteStdout(void *context, const char *data, size_t length) {
  auto *job = static_cast<PrinterJob *>(context);
  const int fd = fileno(stdout);
  const auto whole = static_cast<ssize_t>(length);
  struct stat st {};
  const bool known = fstat(fd, &st) == 0;
  const bool fifo = known && S_ISFIFO(st.st_mode);
  if (!fifo && !(known && S_ISSOCK(st.st_mode))) {
    return WriteAll(fd, data, length, &job->cancelled) ? whole : -1;
  }
  std::size_t done = 0;
  while (done < length) {
    if (job->cancelled.load()) {
      return WriteAll(fd, data + done, length - done, &job->cancelled) ? whole : -1;
    }
    pollfd pfd{fd, POLLOUT, 0};
    const int ready = poll(&pfd, 1, kCancelCheckMs);
    if (ready < 0 && errno != EINTR) {
      return -1;
    }
    if (ready <= 0) {
      continue;
    }
    // A reader that has gone shows as ready too: the write reports it.
    const std::size_t piece = std::min(length - done, PieceFor(fd, fifo));
    if (!WriteAll(fd, data + done, piece, &job->cancelled)) {
      return -1;
    }
    done += piece;
  }
  return whole;
}

}  // namespace

PrinterJob &FilterJob() { return druv::FilterJobContext().output; }

PrinterSink StandardOutputSink(PrinterJob &job) { return PrinterSink{WriteStdout, &job}; }

namespace {

// Hands `length` bytes to the job's sink.  A label stream with a hole in it
// is garbage to the printer, so the sink takes every byte or fails for good.
ssize_t SinkWrite(PrinterJob &job, const char *data, size_t length) {
  if (job.failed) {
    return -1;
  }
  if (length == 0) {
    return 0;
  }
  if (job.sink.write(job.sink.context, data, length) == static_cast<ssize_t>(length)) {
    return static_cast<ssize_t>(length);
  }
  job.failed = true;
  // A cancelled job stops quietly: nothing failed that the operator must see.
  if (errno != ECANCELED || !job.cancelled.load()) {
    Error_Log_Job(job.log ? *job.log : JobLog{}, kLogError, "Unable to write to printer: %s\n",
                  SystemError(errno).c_str());
  }
  return -1;
}

// Writes what a batch held, as one write.
void FlushHeld(PrinterJob &job) {
  if (!job.held.empty()) {
    SinkWrite(job, job.held.data(), job.held.size());
    job.held.clear();
  }
}

}  // namespace

PrinterBatch::PrinterBatch(PrinterJob &job) : job_(job) { job_.batching = true; }

PrinterBatch::~PrinterBatch() {
  FlushHeld(job_);
  job_.batching = false;
}

ssize_t printer_write(PrinterJob &job, const char *data, size_t length) {
  if (job.failed) {
    return -1;
  }
  if (job.batching) {
    if (length < kBatchDirectBytes) {
      job.held.append(data, length);
      return static_cast<ssize_t>(length);
    }
    FlushHeld(job);
  }
  return SinkWrite(job, data, length);
}

ssize_t printer_puts(PrinterJob &job, const char *text) {
  return printer_write(job, text, std::strlen(text));
}

int printer_printf(PrinterJob &job, const char *format, ...) {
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
      ssize_t written = printer_write(job, buffer, static_cast<size_t>(length));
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

bool PrinterFailed(const PrinterJob &job) { return job.failed; }

bool PrinterCancelled(const PrinterJob &job) { return job.cancelled.load(); }

void GrowPipe(int fd) {
  struct stat st {};
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
    fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
}
