/*
 * Checks how a log format is rewritten with level prefixes and how the result reaches standard
 * error. The early tests call Error_Format_Message through a helper and compare the rewritten
 * format, conversions still unexpanded, with the exact expected text. The later ones run Error_Log
 * with arguments and compare the captured output and the returned count, including the case where
 * writing fails.
 */
#include "druv/debug.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "test_util.h"

namespace {

using druvtest::CaptureStderr;

// Copies the text and then releases the returned buffer with free, so callers own nothing. The
// null check has to come before the copy, because building a std::string from null is undefined;
// the exception makes the test fail instead.
std::string Rewrite(int level, const char *format) {
  char *text = Error_Format_Message(level, format);
  if (!text) {
    throw std::runtime_error("Error_Format_Message returned null");
  }
  std::string result = text;
  std::free(text);
  return result;
}

struct LevelCase {
  int level;
  const char *expected;
};

TEST(ErrorLog, EachLevelGetsItsOwnPrefix) {
  const LevelCase cases[] = {
      {1, "DEBUG: x\n"},
      {2, "DEBUG2: x\n"},
      {3, "INFO: x\n"},
      {4, "NOTICE: x\n"},
      {5, "WARNING: x\n"},
      {6, "ERROR: x\n"},
      {7, "ALERT: x\n"},
      {8, "EMERG: x\n"},
      {9, "CRIT: x\n"},
      {0, "x\n"},
      {10, "x\n"},
      {-1, "x\n"},
      // Compared as integers: a level that only truncates to 6 is unknown.
      {0x10006, "x\n"},
  };
  for (const LevelCase &c : cases) {
    EXPECT_EQ(Rewrite(c.level, "x"), c.expected) << "level " << c.level;
  }
}

struct FormatCase {
  const char *name;
  int level;
  const char *format;
  const char *expected;
};

TEST(ErrorLog, RewritesLinesOfTheFormat) {
  const FormatCase cases[] = {
      {"missing line feed is added", 6, "one line", "ERROR: one line\n"},
      {"final line feed kept single", 6, "one line\n", "ERROR: one line\n"},
      {"final CR LF becomes LF", 6, "one line\r\n", "ERROR: one line\n"},
      {"prefix on every line", 3, "first\nsecond", "INFO: first\nINFO: second\n"},
      {"two final line feeds leave a bare prefix line", 6, "line\n\n", "ERROR: line\nERROR: \n"},
      {"carriage return dropped mid-line", 6, "a\rb\r\rc", "ERROR: abc\n"},
      {"carriage returns on every line", 5, "\ra\r\n\rb\r", "WARNING: a\nWARNING: b\n"},
      {"no prefix at level 0", 0, "a\nb\n", "a\nb\n"},
      {"no prefix at level 10", 10, "a\r\nb", "a\nb\n"},
      {"empty format at level 6", 6, "", "ERROR: \n"},
      {"empty format at an unknown level", 10, "", ""},
      {"lone line feed at an unknown level", 0, "\n", ""},
      {"conversions and prefix texts stay as they are", 6, "ERROR: %s %d%%\n",
       "ERROR: ERROR: %s %d%%\n"},
  };
  for (const FormatCase &c : cases) {
    EXPECT_EQ(Rewrite(c.level, c.format), c.expected) << c.name;
  }
}

TEST(ErrorLog, PrintsArgumentsOnStandardErrorAndReturnsTheCount) {
  int result = 0;
  std::string err =
      CaptureStderr([&] { result = Error_Log(6, "IO error: %s\n", std::strerror(EPIPE)); });
  EXPECT_EQ(err, std::string("ERROR: IO error: ") + std::strerror(EPIPE) + "\n");
  // The count covers the whole output, so the prefix and the final line feed are included.
  EXPECT_EQ(result, static_cast<int>(err.size()));
}

TEST(ErrorLog, OutputErrorGivesTheNegativeResult) {
  // Standard error open for reading only: the print call fails.
  std::fflush(stderr);
  // Keeps a duplicate of the real standard error, so that the second dup2 can put it back after
  // descriptor 2 has been replaced.
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  int readonly = open("/dev/null", O_RDONLY);
  ASSERT_GE(readonly, 0);
  dup2(readonly, 2);
  close(readonly);
  int result = Error_Log(6, "lost %d\n", 1);
  dup2(saved, 2);
  close(saved);
  // The failed write leaves the error flag set on stderr, and it would stay set for later tests.
  std::clearerr(stderr);
  EXPECT_LT(result, 0);
}

TEST(ErrorLog, LineFeedInsideAnArgumentGetsNoPrefix) {
  // Prefixes are put into the format before the arguments are filled in, so the CR LF from the
  // argument passes through unchanged and "two" starts a line without a prefix.
  std::string err = CaptureStderr([] { Error_Log(6, "%s and %d\n", "one\r\ntwo", 7); });
  EXPECT_EQ(err, "ERROR: one\r\ntwo and 7\n");
}

TEST(ErrorLog, MultiLineMessageWithConversions) {
  std::string err =
      CaptureStderr([] { Error_Log(6, "Out PageSize to %dx%d (pixel)\nnext %s", 406, 203, "x"); });
  EXPECT_EQ(err, "ERROR: Out PageSize to 406x203 (pixel)\nERROR: next x\n");
}

}  // namespace
