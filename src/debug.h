// CUPS-style log lines on standard error.
#pragma once

#include <cstdarg>

struct ErrorLevel {
  short level;
  const char *prefix;
};

extern const ErrorLevel ListErrorLevel[9];

int Error_Log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Error_Log_v(int level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
char *Error_Format_Message(int level, const char *format);
