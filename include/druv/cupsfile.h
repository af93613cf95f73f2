// The file writing the filter's built-in file functions stand on, for the
// printer application's and the tools' own files too.
#pragma once

#include <atomic>
#include <cstddef>

// Writes every byte of data to fd: short writes are continued, interrupted
// ones retried, and while the descriptor would block the call waits for it.
// Once the stop flag is set, the rest is written only while the reader keeps
// taking bytes; a reader that takes none for a quarter of a second ends the
// write (errno ECANCELED), so a cancelled job never blocks on a printer that
// stopped reading.  True when every byte is out; false with errno set
// otherwise (EIO for a write that makes no progress).
bool WriteAll(int fd, const void *data, std::size_t length,
              const std::atomic<bool> *stop = nullptr);
