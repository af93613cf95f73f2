#include "debug.h"

#include <cstdio>

// Placeholder until the log lines land.
int Error_Log(int, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = std::vfprintf(stderr, format, ap);
  va_end(ap);
  return n;
}
