// Built-in replacements for the CUPS file family.
//
// Each has the signature and the published contract of the CUPS function
// without the my_ prefix, with these limits: no compression, the modes "r",
// "w" and "a" only, a 4096-byte buffer.  The cups_file_t pointers they hand
// out are records of their own: pass them only to these functions, never to
// libcups (and libcups files never to these).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>

#include <cups/file.h>

#include "druv/cupsfile.h"

// Creates a new file in $TMPDIR (or /tmp) named after the time of day and
// returns it open for writing, its path in `filename`; null on failure.
cups_file_t *my_cupsTempFile2(char *filename, int len);
// The creation step of my_cupsTempFile2: the descriptor (read-write, 0600,
// close-on-exec), or -1 with errno set.
int my_cupsTempFd(char *filename, int len);
int my_cupsFileClose(cups_file_t *fp);
size_t my_cupsFileGetLine(cups_file_t *fp, char *buf, size_t buflen);
cups_file_t *my_cupsFileOpen(const char *filename, const char *mode);
cups_file_t *my_cupsFileOpenFd(int fd, const char *mode);
cups_file_t *my_cupsFileStdin(void);
ssize_t my_cupsFileWrite(cups_file_t *fp, const char *buf, size_t bytes);
off_t my_cupsFileTell(cups_file_t *fp);
ssize_t my_cupsFileRead(cups_file_t *fp, char *buf, size_t bytes);
off_t my_cupsFileSeek(cups_file_t *fp, off_t pos);
off_t my_cupsFileRewind(cups_file_t *fp);
