// CUPS-style log lines on standard error.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

struct ErrorLevel {
  short level;
  const char *prefix;
};

extern const ErrorLevel ListErrorLevel[9];

// The levels of ListErrorLevel by name.
inline constexpr int kLogDebug = 1;
inline constexpr int kLogDebug2 = 2;
inline constexpr int kLogInfo = 3;
inline constexpr int kLogNotice = 4;
inline constexpr int kLogWarning = 5;
inline constexpr int kLogError = 6;
inline constexpr int kLogAlert = 7;
inline constexpr int kLogEmerg = 8;
inline constexpr int kLogCrit = 9;

// Where one job's log lines go instead of standard error: a printer
// application hands each job's lines to that job's log.  The sink gets the
// level and the formatted message without prefix or final line feed.
using LogSink = void (*)(void *context, int level, const char *message);

// A job's log: its sink, or none for standard error (the filter's).
struct JobLog {
  LogSink sink = nullptr;
  void *context = nullptr;
};

int Error_Log(int level, const char *format, ...) __attribute__((format(printf, 2, 3)));
int Error_Log_v(int level, const char *format, va_list args) __attribute__((format(printf, 2, 0)));
char *Error_Format_Message(int level, const char *format);
// Error_Log for one job: through its log's sink when it has one, else to
// standard error exactly as Error_Log writes.
int Error_Log_Job(const JobLog &log, int level, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// Text from outside the filter (a system error text, an option keyword or
// value, a PPD value) made fit to stand inside one log line: every control
// character becomes '?', so the text cannot start a line of its own, which
// the scheduler would read with whatever prefix the text brings along.  A
// text longer than max_shown characters is cut there and "..." added.
std::string Error_Safe_Text(std::string_view text, std::size_t max_shown = std::string_view::npos);
