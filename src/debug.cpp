#include "druv/debug.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "debug.h"

namespace {

// The scheduler reads the level of a log line from its prefix; an unknown
// level gets none.
const char *LevelPrefix(int level) {
  for (const ErrorLevel &entry : ListErrorLevel) {
    if (entry.level == level) {
      return entry.prefix;
    }
  }
  return "";
}

// The message for a job's own sink: formatted, the final line feed gone.
int SendToSink(const JobLog &log, int level, const char *format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  const int length = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (length < 0) {
    return length;
  }
  std::string message(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(message.data(), message.size(), format, args);
  message.resize(static_cast<std::size_t>(length));
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.pop_back();
  }
  log.sink(log.context, level, message.c_str());
  return length;
}

}  // namespace

// clang-format off
constexpr ErrorLevel ListErrorLevel[9] = {
    {1, "DEBUG: "},
    {2, "DEBUG2: "},
    {3, "INFO: "},
    {4, "NOTICE: "},
    {5, "WARNING: "},
    {6, "ERROR: "},
    {7, "ALERT: "},
    {8, "EMERG: "},
    {9, "CRIT: "},
};
// clang-format on

int Error_Log(int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int result = Error_Log_v(level, format, args);
  va_end(args);
  return result;
}

int Error_Log_Job(const JobLog &log, int level, const char *format, ...) {
  va_list args;
  va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  const int result =
      log.sink ? SendToSink(log, level, format, args) : Error_Log_v(level, format, args);
#pragma GCC diagnostic pop
  va_end(args);
  return result;
}

int Error_Log_v(int level, const char *format, va_list args) {
  char *rewritten = Error_Format_Message(level, format);
  if (!rewritten) {
    return 0;
  }
  // The rewritten text is the caller's format with prefixes added; the
  // prefixes hold no conversions, so the caller's arguments still match.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  int result = std::vfprintf(stderr, rewritten, args);
#pragma GCC diagnostic pop
  std::free(rewritten);
  return result;
}

char *Error_Format_Message(int level, const char *format) {
  const char *prefix = LevelPrefix(level);
  const std::size_t prefix_length = std::strlen(prefix);
  const std::size_t format_length = std::strlen(format);

  std::size_t line_feeds = 0;
  for (const char *p = format; *p; ++p) {
    if (*p == '\n') {
      ++line_feeds;
    }
  }

  // Room for a prefix per line, the final line feed and the terminator.
  char *buffer =
      static_cast<char *>(std::calloc(format_length + prefix_length * (line_feeds + 1) + 5, 1));
  if (!buffer) {
    return nullptr;
  }

  // Every line of the message gets the prefix; carriage returns would split
  // a line in the scheduler's log, so they go; one line feed ends the text.
  char *out = buffer;
  std::memcpy(out, prefix, prefix_length);
  out += prefix_length;
  for (const char *p = format; *p; ++p) {
    if (*p == '\r') {
      continue;
    }
    if (*p == '\n') {
      if (p[1] != '\0') {
        *out++ = '\n';
        std::memcpy(out, prefix, prefix_length);
        out += prefix_length;
      }
      continue;
    }
    *out++ = *p;
  }
  if (out != buffer && out[-1] != '\n') {
    *out++ = '\n';
  }
  *out = '\0';
  return buffer;
}

std::string Error_Safe_Text(std::string_view text, std::size_t max_shown) {
  std::string safe(text.substr(0, max_shown));
  for (char &c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      c = '?';
    }
  }
  if (text.size() > max_shown) {
    safe += "...";
  }
  return safe;
}

std::string SystemError(int error) { return Error_Safe_Text(std::strerror(error)); }
