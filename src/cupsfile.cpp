// Built-in replacements for the CUPS file family.
#include "cupsfile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cupsfile-private.h"

namespace {

constexpr std::size_t kBufferSize = 4096;

// The record behind a built-in cups_file_t.  The CUPS headers leave
// cups_file_t opaque; these functions hand out pointers to this record cast
// to cups_file_t *, and take back only such pointers (the binding keeps the
// families apart).
struct BuiltinFile {
  int fd;
  char mode;      // 'r' (read) or 'w' (write; "a" ends up here too)
  bool is_stdin;  // the shared standard-input file: static, fd 0 never closed
  bool eof;       // a read met the end of the file; cleared by a seek
  off_t pos;      // logical position: bytes read or written so far
  off_t bufpos;   // read mode: file offset of buf[0]
  char *ptr;      // read: next unread byte; write: next free byte
  char *end;      // read: end of the data in buf; write: end of buf
  char buf[kBufferSize];
};

BuiltinFile *FromCups(cups_file_t *fp) { return reinterpret_cast<BuiltinFile *>(fp); }
cups_file_t *ToCups(BuiltinFile *f) { return reinterpret_cast<cups_file_t *>(f); }

bool Retryable(int err) {
#if EWOULDBLOCK != EAGAIN
  if (err == EWOULDBLOCK) return true;
#endif
  return err == EINTR || err == EAGAIN;
}

// read(), retried while interrupted or while it would block; a descriptor
// that would block is waited for rather than asked again at once.
ssize_t ReadRetrying(int fd, char *buf, std::size_t bytes) {
  for (;;) {
    ssize_t n = read(fd, buf, bytes);
    if (n >= 0 || !Retryable(errno)) return n;
    if (errno != EINTR) {
      pollfd pfd{fd, POLLIN, 0};
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) return -1;
    }
  }
}

void Init(BuiltinFile *f, int fd, char mode, off_t pos) {
  f->fd = fd;
  f->mode = mode;
  f->is_stdin = false;
  f->eof = false;
  f->pos = pos;
  f->bufpos = pos;
  f->ptr = f->buf;
  f->end = mode == 'w' ? f->buf + kBufferSize : f->buf;
}

// Writes out the buffered bytes of a write file; 0, or -1 when that failed
// (the buffered bytes are dropped either way).
int Flush(BuiltinFile *f) {
  std::size_t bytes = static_cast<std::size_t>(f->ptr - f->buf);
  f->ptr = f->buf;
  if (bytes > 0 && !::WriteAll(f->fd, f->buf, bytes)) return -1;
  return 0;
}

// Refills the buffer of a read file whose buffer is used up: the number of
// bytes now in it, 0 at the end of the file, -1 on an error.
ssize_t Fill(BuiltinFile *f) {
  f->bufpos += f->end - f->buf;
  f->ptr = f->end = f->buf;
  if (f->eof) return 0;
  ssize_t n = ReadRetrying(f->fd, f->buf, kBufferSize);
  if (n == 0) f->eof = true;
  if (n > 0) f->end = f->buf + n;
  return n;
}

// "r" → 'r', "w" and "a" → 'w'; 0 for anything else.
char ParseMode(const char *mode) {
  if (mode == nullptr) return 0;
  if (std::strcmp(mode, "r") == 0) return 'r';
  if (std::strcmp(mode, "w") == 0 || std::strcmp(mode, "a") == 0) return 'w';
  return 0;
}

// Marks fd close-on-exec; false when it is not an open descriptor.
bool SetCloseOnExec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  if (flags < 0) return false;
  return (flags & FD_CLOEXEC) != 0 || fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0;
}

int SystemTimeOfDay(struct timeval *tv) { return gettimeofday(tv, nullptr); }

druv_private::TimeOfDayFn g_clock = &SystemTimeOfDay;

BuiltinFile g_stdin_file;
bool g_stdin_made = false;

}  // namespace

bool WriteAll(int fd, const void *data, std::size_t length, const std::atomic<bool> *stop) {
  // Once stopped, the rest goes out only while the reader keeps taking it:
  // in pieces no larger than a pipe takes at once, each after a short wait
  // for room.  A reader that stalls ends the write instead of blocking it.
  constexpr std::size_t kStoppedPiece = 4096;
  constexpr int kStoppedWaitMs = 250;
  const char *next = static_cast<const char *>(data);
  while (length > 0) {
    const bool stopped = stop && stop->load();
    if (stopped) {
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = poll(&pfd, 1, kStoppedWaitMs);
      if (ready == 0) {
        errno = ECANCELED;
        return false;
      }
      if (ready < 0) {
        if (errno == EINTR) continue;
        return false;
      }
    }
    const ssize_t n = write(fd, next, stopped ? std::min(length, kStoppedPiece) : length);
    if (n > 0) {
      next += n;
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {  // no progress and no error: give up rather than spin
      errno = EIO;
      return false;
    }
    if (!Retryable(errno)) {
      return false;
    }
    if (errno != EINTR && !stopped) {
      pollfd pfd{fd, POLLOUT, 0};
      if (poll(&pfd, 1, -1) < 0 && errno != EINTR) {
        return false;
      }
    }
  }
  return true;
}

druv_private::TimeOfDayFn druv_private::SetTempFileClock(TimeOfDayFn clock) {
  TimeOfDayFn previous = g_clock;
  g_clock = clock != nullptr ? clock : &SystemTimeOfDay;
  return previous;
}

void druv_private::ResetStdinFile() { g_stdin_made = false; }

// ---- Temporary files ---------------------------------------------------------

int my_cupsTempFd(char *filename, int len) {
  if (filename == nullptr || len < 2) {
    errno = EINVAL;
    return -1;
  }
  const char *tmpdir = std::getenv("TMPDIR");
  if (tmpdir == nullptr) tmpdir = "/tmp";

  for (int tries = 0; tries < 1000; ++tries) {
    struct timeval tv {};
    if (g_clock(&tv) != 0) return -1;
    // As libcups: the path is cut to len - 1 bytes, the terminator included.
    std::snprintf(filename, static_cast<std::size_t>(len) - 1, "%s/%08lx%05lx", tmpdir,
                  static_cast<unsigned long>(tv.tv_sec), static_cast<unsigned long>(tv.tv_usec));
    int fd = open(filename, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return -1;
  }
  return -1;  // errno is EEXIST: every name of the 1000 tries was taken
}

cups_file_t *my_cupsTempFile2(char *filename, int len) {
  int fd = my_cupsTempFd(filename, len);
  if (fd < 0) return nullptr;
  cups_file_t *fp = my_cupsFileOpenFd(fd, "w");
  if (fp == nullptr) {
    int err = errno;
    close(fd);
    unlink(filename);
    errno = err;
  }
  return fp;
}

// ---- Opening and closing -----------------------------------------------------

cups_file_t *my_cupsFileOpen(const char *filename, const char *mode) {
  char m = ParseMode(mode);
  if (filename == nullptr || m == 0) {
    errno = EINVAL;
    return nullptr;
  }
  int flags = O_RDONLY;
  if (std::strcmp(mode, "w") == 0) flags = O_WRONLY | O_CREAT | O_TRUNC;
  if (std::strcmp(mode, "a") == 0) flags = O_WRONLY | O_CREAT | O_APPEND;

  int fd;
  do {
    fd = open(filename, flags | O_CLOEXEC, 0666);  // less the creation mask
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return nullptr;

  // Appending: the logical position starts at the end of what is there.
  off_t start = 0;
  if (flags & O_APPEND) {
    start = lseek(fd, 0, SEEK_END);
    if (start < 0) start = 0;  // not seekable (a FIFO): count from here
  }

  auto *f = new (std::nothrow) BuiltinFile;
  if (f == nullptr) {
    close(fd);
    errno = ENOMEM;
    return nullptr;
  }
  Init(f, fd, m, start);
  return ToCups(f);
}

cups_file_t *my_cupsFileOpenFd(int fd, const char *mode) {
  char m = ParseMode(mode);  // "a" on a descriptor behaves like "w"
  if (m == 0) {
    errno = EINVAL;
    return nullptr;
  }
  if (fd < 0 || !SetCloseOnExec(fd)) {
    errno = EBADF;
    return nullptr;
  }
  auto *f = new (std::nothrow) BuiltinFile;
  if (f == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  Init(f, fd, m, 0);
  return ToCups(f);
}

cups_file_t *my_cupsFileStdin(void) {
  if (!g_stdin_made) {
    if (!SetCloseOnExec(0)) {  // descriptor 0 is not open
      errno = EBADF;
      return nullptr;
    }
    Init(&g_stdin_file, 0, 'r', 0);
    g_stdin_file.is_stdin = true;
    g_stdin_made = true;
  }
  return ToCups(&g_stdin_file);
}

int my_cupsFileClose(cups_file_t *fp) {
  BuiltinFile *f = FromCups(fp);
  if (f == nullptr) return -1;
  int status = 0;
  if (f->mode == 'w' && Flush(f) < 0) status = -1;
  // The shared standard-input file stays as it is, for the next caller.
  if (f->is_stdin) return status;
  if (close(f->fd) < 0) status = -1;
  delete f;
  return status;
}

// ---- Writing -----------------------------------------------------------------

ssize_t my_cupsFileWrite(cups_file_t *fp, const char *buf, size_t bytes) {
  BuiltinFile *f = FromCups(fp);
  if (f == nullptr || buf == nullptr || f->mode != 'w') return -1;
  if (bytes == 0) return 0;
  if (bytes > static_cast<std::size_t>(SSIZE_MAX)) {
    errno = EINVAL;
    return -1;
  }
  // What does not fit into the rest of the buffer first flushes it; what
  // does not fit into the whole buffer then goes straight to the descriptor.
  if (bytes > static_cast<std::size_t>(f->end - f->ptr) && Flush(f) < 0) return -1;
  if (bytes > kBufferSize) {
    if (!::WriteAll(f->fd, buf, bytes)) return -1;
  } else {
    std::memcpy(f->ptr, buf, bytes);
    f->ptr += bytes;
  }
  f->pos += static_cast<off_t>(bytes);
  return static_cast<ssize_t>(bytes);
}

off_t my_cupsFileTell(cups_file_t *fp) {
  BuiltinFile *f = FromCups(fp);
  return f != nullptr ? f->pos : 0;
}

// ---- Reading -----------------------------------------------------------------

ssize_t my_cupsFileRead(cups_file_t *fp, char *buf, size_t bytes) {
  BuiltinFile *f = FromCups(fp);
  if (f == nullptr || buf == nullptr || f->mode != 'r') return -1;
  if (bytes == 0) return 0;
  if (bytes > static_cast<std::size_t>(SSIZE_MAX)) bytes = static_cast<std::size_t>(SSIZE_MAX);

  std::size_t total = 0;
  while (total < bytes) {
    if (f->ptr >= f->end && Fill(f) <= 0) break;
    std::size_t chunk = static_cast<std::size_t>(f->end - f->ptr);
    if (chunk > bytes - total) chunk = bytes - total;
    std::memcpy(buf + total, f->ptr, chunk);
    f->ptr += chunk;
    f->pos += static_cast<off_t>(chunk);
    total += chunk;
  }
  // As libcups: -1 when nothing could be read, at the end of the file too.
  return total > 0 ? static_cast<ssize_t>(total) : -1;
}

size_t my_cupsFileGetLine(cups_file_t *fp, char *buf, size_t buflen) {
  BuiltinFile *f = FromCups(fp);
  // As libcups: room for at least one byte, a CR LF pair's LF and the nul.
  if (f == nullptr || f->mode != 'r' || buf == nullptr || buflen < 3) return 0;

  char *out = buf;
  char *limit = buf + buflen - 2;
  while (out < limit) {
    if (f->ptr >= f->end && Fill(f) <= 0) break;
    char ch = *f->ptr++;
    f->pos++;
    *out++ = ch;
    if (ch == '\r') {  // CR, or CR LF
      if (f->ptr >= f->end && Fill(f) <= 0) break;
      if (*f->ptr == '\n') {
        *out++ = *f->ptr++;
        f->pos++;
      }
      break;
    }
    if (ch == '\n') break;
  }
  *out = '\0';
  return static_cast<size_t>(out - buf);
}

off_t my_cupsFileSeek(cups_file_t *fp, off_t pos) {
  BuiltinFile *f = FromCups(fp);
  if (f == nullptr || pos < 0 || f->mode != 'r') return -1;
  // Inside the buffered data: just move in the buffer.
  if (pos >= f->bufpos && pos < f->bufpos + (f->end - f->buf)) {
    f->ptr = f->buf + (pos - f->bufpos);
    f->pos = pos;
    f->eof = false;
    return pos;
  }
  off_t at = lseek(f->fd, pos, SEEK_SET);
  if (at < 0) return -1;
  f->bufpos = f->pos = at;
  f->ptr = f->end = f->buf;
  f->eof = false;
  return at;
}

off_t my_cupsFileRewind(cups_file_t *fp) { return my_cupsFileSeek(fp, 0) == 0 ? 0 : -1; }
