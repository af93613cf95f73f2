// The fault: PAPPL 1.3.1 counts a printer's job ids in memory and saves the
// next one with the state: the id of a job accepted while the state could
// not be saved (a full disk), or of one it refused after making it, was
// given out again after a crash.
//
// The fix: before an answer names a job id, a mark on disk is moved at or
// past it: a small file written once at its full size and afterwards only
// overwritten in place, so that it needs no new blocks on a full disk,
// moved a block of ids ahead at a time.  On start every printer's next id
// is past the mark; a clean stop sets the mark back to the last id named,
// so that only a crash skips ids.
//
// The test: KilledMidJob.RestartWithTheStateDiskFullPrintsEveryJobAndKeepsThePrinter
// fails without it.
//
// Upstream: no upstream fix known.
#include "pappl13/job-ids.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace druvapp {
namespace {

// Ids the mark moves ahead of the id named, so that only every so many
// jobs write it.
constexpr long kBlock = 64;
// The file's one size: a number in fixed width and a line feed.
constexpr int kDigits = 19;
constexpr std::size_t kSize = kDigits + 1;

std::mutex g_mutex;
int g_fd = -1;
long g_mark = 0;      // on disk
long g_at_start = 0;  // as read at start
long g_named = 0;     // the highest id named since

bool WriteMark(long mark) {
  char text[kSize + 1];
  std::snprintf(text, sizeof text, "%0*ld\n", kDigits, mark);
  return pwrite(g_fd, text, kSize, 0) == static_cast<ssize_t>(kSize) && fdatasync(g_fd) == 0;
}

}  // namespace

void OpenJobIdMark(const std::string &state_path) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const std::string path = state_path + ".ids";
  g_fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (g_fd >= 0) {
    char text[kSize + 1] = "";
    if (pread(g_fd, text, kSize, 0) == static_cast<ssize_t>(kSize)) {
      g_mark = std::strtol(text, nullptr, 10);
      g_at_start = g_mark > 0 ? g_mark : 0;
      return;
    }
    close(g_fd);
  }
  // A new mark (or one cut short) is written at its full size first.
  g_fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (g_fd >= 0 && !WriteMark(0)) {
    close(g_fd);
    g_fd = -1;
  }
  // Its folder entry too: the mark must outlive a power cut.
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
  if (const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    fsync(dir);
    close(dir);
  }
}

long JobIdMarkAtStart() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_at_start;
}

bool MarkJobIdNamed(long id) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (id > g_named) {
    g_named = id;
  }
  if (id <= g_mark) {
    return true;
  }
  if (g_fd < 0 || !WriteMark(id + kBlock)) {
    return false;
  }
  g_mark = id + kBlock;
  return true;
}

void CloseJobIdMark() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_fd >= 0 && g_named > 0 && g_named < g_mark && WriteMark(g_named)) {
    g_mark = g_named;
  }
}

}  // namespace druvapp
