// CUPS-style log lines on standard error.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

struct ErrorLevel {
  short level;
  const char *prefix;
};

extern const ErrorLevel ListErrorLevel[9];

int Error_Log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Error_Log_v(int level, const char *format, va_list args)
    __attribute__((format(printf, 2, 0)));
char *Error_Format_Message(int level, const char *format);

// Text from outside the filter (a system error text, an option keyword or
// value, a PPD value) made fit to stand inside one log line: every control
// character becomes '?', so the text cannot start a line of its own, which
// the scheduler would read with whatever prefix the text brings along.
std::string Error_Safe_Text(std::string_view text);
