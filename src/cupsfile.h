// Built-in replacements for the CUPS file family.
#pragma once

#include <sys/types.h>

#include <cups/file.h>

cups_file_t *my_cupsTempFile2(char *filename, int len);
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
