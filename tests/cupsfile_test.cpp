// The built-in CUPS file family: temporary files, writing,
// telling, reading, seeking, closing.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <cups/file.h>
#include <gtest/gtest.h>

#include "cupsfile-private.h"
#include "cupsfile.h"
#include "test_util.h"

namespace {

using druvtest::ReadFile;
using druvtest::TempDir;
using druvtest::WriteFile;

// Sets (or, with nullopt, unsets) an environment variable for one scope.
class ScopedEnv {
 public:
  // Keeps the name pointer itself, so the string must outlive the object; the tests pass literals.
  // The old value is copied into a std::string because setenv and unsetenv may invalidate what
  // getenv returned.
  ScopedEnv(const char *name, std::optional<std::string> value) : name_(name) {
    if (const char *old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // An empty old_ means the variable did not exist before, which differs from one set to an
    // empty string, so it is removed again rather than set to "".
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv &) = delete;
  ScopedEnv &operator=(const ScopedEnv &) = delete;

 private:
  const char *name_;
  std::optional<std::string> old_;
};

// The creation mask belongs to the whole process, so it also applies to files that other threads
// create while the object lives. umask both sets the new mask and returns the one to put back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  ~ScopedUmask() { umask(old_); }
  ScopedUmask(const ScopedUmask &) = delete;
  ScopedUmask &operator=(const ScopedUmask &) = delete;

 private:
  mode_t old_;
};

// A fake time of day for my_cupsTempFd: the readings in g_times one after
// the other, the last one repeated; g_reads counts the readings.
std::vector<timeval> g_times;
// Counts one reading per name tried, which lets the tests check how often my_cupsTempFd retried.
// ScopedFakeClock sets it to 0, and a test may reset it between two calls.
int g_reads = 0;

// The index is the number of earlier readings, held at the last entry: with two readings, calls 1
// and 2 give the first and the second, and call 3 gives the second again. g_times must not be
// empty, since size() - 1 would then wrap round.
int FakeClock(timeval *tv) {
  std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(g_reads), g_times.size() - 1);
  ++g_reads;
  *tv = g_times[i];
  return 0;
}

// Replaces the time source of the temporary names for one scope. The destructor puts back the
// clock function only; g_times and g_reads are globals, so a second object in the same scope takes
// over the readings and the count of the first.
class ScopedFakeClock {
 public:
  explicit ScopedFakeClock(std::vector<timeval> times) {
    g_times = std::move(times);
    g_reads = 0;
    previous_ = druv_private::SetTempFileClock(&FakeClock);
  }
  ~ScopedFakeClock() { druv_private::SetTempFileClock(previous_); }
  ScopedFakeClock(const ScopedFakeClock &) = delete;
  ScopedFakeClock &operator=(const ScopedFakeClock &) = delete;

 private:
  druv_private::TimeOfDayFn previous_;
};

// Builds the expected name independently of the code under test: eight hexadecimal digits of
// seconds, then five of microseconds. Five are enough, as the largest value, 999999, is f423f.
// {0x5f000000, 42} gives 5f0000000002a.
std::string NameFor(const timeval &tv) {
  char name[32];
  std::snprintf(name, sizeof name, "%08lx%05lx", static_cast<unsigned long>(tv.tv_sec),
                static_cast<unsigned long>(tv.tv_usec));
  return name;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole string is the base name.
std::string Basename(const std::string &path) { return path.substr(path.rfind('/') + 1); }
std::string Dirname(const std::string &path) { return path.substr(0, path.rfind('/')); }

// The mask drops the file type from st_mode and keeps the permission, set-id and sticky bits. If
// stat fails, the zeroed structure makes the result 0 and the test is marked as failed.
mode_t PermissionsOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Asks the file system, so bytes still held in a cups_file_t buffer are not counted. The write
// tests compare this with my_cupsFileTell, which does count them, to see when a flush happened.
off_t SizeOf(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_size;
}

bool IsCloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

// The descriptor of this process that is open on `path`, or -1.
int DescriptorOn(const std::string &path) {
  // The links in /proc/self/fd name resolved paths, so `path` is resolved too; otherwise a
  // temporary directory reached through a symbolic link would not match.
  char want[PATH_MAX];
  if (realpath(path.c_str(), want) == nullptr) return -1;
  DIR *dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent *e = readdir(dir)) {
    char target[PATH_MAX];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminator, hence one byte less here and the explicit one below. The
    // entries "." and ".." are not links, so the call fails on them and they are skipped.
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::strcmp(target, want) == 0) found = std::atoi(e->d_name);
  }
  closedir(dir);
  return found;
}

// Compares long byte strings without printing them.
void ExpectSameBytes(const std::string &got, const std::string &want) {
  // Not fatal, so that the position of the first difference is reported as well. The four-iterator
  // std::mismatch stops at the shorter string: if one is a prefix of the other, the position given
  // is the length of the shorter one.
  EXPECT_EQ(got.size(), want.size());
  auto diff = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  EXPECT_TRUE(got == want) << "first difference at byte " << (diff.first - got.begin());
}

// Bytes that show a lost, repeated or displaced block. The term i * seed alone would repeat every
// 251 bytes; i / 253 shifts each later stretch. With seed 7, byte 2 is 14, while byte 253 is (1771
// + 1) % 251 = 15 instead of 14 again.
std::string Pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 253) % 251);
  return s;
}

// ---- Temporary files -----------------------------------------------------------

// A built-in temporary name: 13 lower-case hexadecimal digits.
bool IsThirteenHexDigits(const std::string &name) {
  return name.size() == 13 && name.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The only temporary-file test that works in the real /tmp, so it has to remove its file itself;
// the others leave that to a TempDir.
TEST(TempFile, InTmpWhenTmpdirIsUnset) {
  ScopedEnv tmpdir("TMPDIR", std::nullopt);
  char path[1024];
  cups_file_t *fp = my_cupsTempFile2(path, sizeof path);
  ASSERT_NE(fp, nullptr) << std::strerror(errno);
  EXPECT_EQ(Dirname(path), "/tmp");
  EXPECT_TRUE(IsThirteenHexDigits(Basename(path))) << path;
  EXPECT_EQ(PermissionsOf(path), 0600u);
  EXPECT_EQ(my_cupsFileTell(fp), 0);
  EXPECT_EQ(my_cupsFileWrite(fp, "spool", 5), 5);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  // Read only after the close, because the five bytes may stay in the buffer until then.
  EXPECT_EQ(ReadFile(path), "spool");
  EXPECT_EQ(unlink(path), 0);
}

TEST(TempFile, InTmpdirWhenSet) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  char path[1024];
  cups_file_t *fp = my_cupsTempFile2(path, sizeof path);
  ASSERT_NE(fp, nullptr) << std::strerror(errno);
  EXPECT_EQ(Dirname(path), dir.path());
  EXPECT_TRUE(IsThirteenHexDigits(Basename(path))) << path;
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  // The listing holds this one name, so no other file was left in the directory on the way.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{Basename(path)});
}

TEST(TempFile, NameIsSecondsAndMicrosecondsInHex) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  ScopedFakeClock clock({{0x1234, 0x5}});
  char path[1024];
  int fd = my_cupsTempFd(path, sizeof path);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  // 0x1234 becomes 00001234 and 5 becomes 00005. Without the zero padding, different times could
  // run together into the same name.
  EXPECT_EQ(std::string(path), dir.file("0000123400005"));
  EXPECT_EQ(g_reads, 1);
  close(fd);

  // Replaces the readings of `clock` and restarts the count. Both fields are at an upper end here:
  // the largest signed 32-bit second and the largest microsecond, which still fills just five
  // digits.
  ScopedFakeClock later({{0x7fffffff, 999999}});
  fd = my_cupsTempFd(path, sizeof path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(path), dir.file("7ffffffff423f"));
  close(fd);
}

TEST(TempFile, DescriptorIsReadWriteCloseOnExecAndPrivate) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  ScopedUmask mask(0);  // 0600 whatever the creation mask would allow
  char path[1024];
  int fd = my_cupsTempFd(path, sizeof path);
  ASSERT_GE(fd, 0);
  // F_GETFL returns status flags along with the access mode, so the mode has to be masked out
  // before it is compared.
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(IsCloseOnExec(fd));
  EXPECT_EQ(PermissionsOf(path), 0600u);
  EXPECT_EQ(write(fd, "ab", 2), 2);
  char back[2];
  // Reads at offset 0 without moving the file position, which stands at 2 after the write. It also
  // shows that the descriptor really can be read.
  EXPECT_EQ(pread(fd, back, 2, 0), 2);
  close(fd);
}

TEST(TempFile, ExistingNameIsNotReused) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  const timeval first{0x5f000000, 42}, second{0x5f000000, 43};
  // Occupies the name that the first clock reading will produce, so the first try must collide.
  // The content is checked at the end, to show that the existing file was neither truncated nor
  // written to.
  WriteFile(dir.file(NameFor(first)), "someone else's");
  ScopedFakeClock clock({first, second});

  char path[1024];
  cups_file_t *fp = my_cupsTempFile2(path, sizeof path);
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(std::string(path), dir.file(NameFor(second)));
  EXPECT_EQ(g_reads, 2);  // a new name from a later reading
  EXPECT_EQ(my_cupsFileWrite(fp, "mine", 4), 4);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  EXPECT_EQ(ReadFile(dir.file(NameFor(first))), "someone else's");
  EXPECT_EQ(ReadFile(path), "mine");
}

TEST(TempFile, FailsAfter1000Collisions) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  const timeval stuck{0x5f000000, 7};
  WriteFile(dir.file(NameFor(stuck)), "taken");
  // A single reading is repeated for ever, so each try produces the same taken name and only the
  // limit on tries can end the loop.
  ScopedFakeClock clock({stuck});

  char path[1024];
  // Cleared first, so that EEXIST below must come from this call and not from an earlier one.
  errno = 0;
  EXPECT_EQ(my_cupsTempFd(path, sizeof path), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(g_reads, 1000);

  // The clock stays in place, so the count has to start again for my_cupsTempFile2 to be measured
  // on its own.
  g_reads = 0;
  EXPECT_EQ(my_cupsTempFile2(path, sizeof path), nullptr);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(g_reads, 1000);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{NameFor(stuck)});
  EXPECT_EQ(ReadFile(dir.file(NameFor(stuck))), "taken");
}

// The other side of the limit tested above: readings 0 to 998 collide and number 999, the
// thousandth, is free. A loop that stopped one try too early would fail here and could still pass
// some looser test of the limit.
TEST(TempFile, SucceedsOnTheThousandthTry) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  std::vector<timeval> times;
  for (int i = 0; i < 1000; ++i) times.push_back({0x5f000000, i});
  for (int i = 0; i < 999; ++i)
    WriteFile(dir.file(NameFor(times[static_cast<std::size_t>(i)])), "");
  ScopedFakeClock clock(times);
  char path[1024];
  int fd = my_cupsTempFd(path, sizeof path);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(path), dir.file(NameFor(times.back())));
  EXPECT_EQ(g_reads, 1000);
  close(fd);
}

// Only a name that is already taken is worth another try. A missing directory or a plain file in
// its place would fail the same way with any name, so one clock reading must be all that is used.
TEST(TempFile, StopsAtOnceOnAnyOtherError) {
  TempDir dir;
  char path[1024];
  {
    ScopedEnv tmpdir("TMPDIR", dir.file("missing"));
    // The second reading is there for a wrong retry to use; g_reads would then be 2 instead of 1.
    ScopedFakeClock clock({{1, 1}, {1, 2}});
    errno = 0;
    EXPECT_EQ(my_cupsTempFd(path, sizeof path), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(g_reads, 1);
    EXPECT_EQ(my_cupsTempFile2(path, sizeof path), nullptr);
    EXPECT_EQ(errno, ENOENT);
  }
  {
    WriteFile(dir.file("plain"), "");
    ScopedEnv tmpdir("TMPDIR", dir.file("plain"));
    ScopedFakeClock clock({{1, 1}});
    EXPECT_EQ(my_cupsTempFd(path, sizeof path), -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(g_reads, 1);
  }
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"plain"});
}

TEST(TempFile, PathIsCutToTheBufferSizeLessOne) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  ScopedFakeClock clock({{0x1234, 0x5}});
  // Room for the whole path and its terminator; the name still loses its
  // last digit, as with libcups.
  std::vector<char> path(dir.path().size() + 1 + 13 + 1);
  int fd = my_cupsTempFd(path.data(), static_cast<int>(path.size()));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(std::string(path.data()), dir.file("000012340000"));
  close(fd);
  // The file on disk bears the cut name too, so the path handed back still leads to the file that
  // was created.
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"000012340000"});
}

// The size is a signed int, so zero and negative values are tried along with 1, which has room for
// a terminator only. The null pointer comes with a good size, so that the pointer alone is the
// reason for the refusal.
TEST(TempFile, RejectsMissingOrTinyBuffers) {
  char path[1];
  errno = 0;
  EXPECT_EQ(my_cupsTempFd(nullptr, 1024), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(my_cupsTempFd(path, 1), -1);
  EXPECT_EQ(my_cupsTempFd(path, 0), -1);
  EXPECT_EQ(my_cupsTempFd(path, -5), -1);
  EXPECT_EQ(my_cupsTempFile2(path, 1), nullptr);
}

// Runs on the real clock. Two calls within the same microsecond start from the same name, and the
// second has to move on to a later one; no file is unlinked, so all 200 must still be there at the
// end.
TEST(TempFile, ManyInARowAreAllNew) {
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    char path[1024];
    int fd = my_cupsTempFd(path, sizeof path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(names.insert(path).second) << path;
    close(fd);
  }
  EXPECT_EQ(dir.entries().size(), 200u);
}

// ---- Writing, telling, closing ---------------------------------------------------

TEST(FileWrite, BuffersTellsAndFlushesOnClose) {
  TempDir dir;
  const std::string path = dir.file("out");
  cups_file_t *fp = my_cupsFileOpen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(my_cupsFileTell(fp), 0);
  EXPECT_EQ(my_cupsFileWrite(fp, "hello", 5), 5);
  EXPECT_EQ(my_cupsFileTell(fp), 5);  // counting the buffered bytes
  EXPECT_EQ(SizeOf(path), 0);         // still in the buffer
  // An empty write succeeds with 0, which must not be confused with the -1 of a failure, and
  // leaves the position alone.
  EXPECT_EQ(my_cupsFileWrite(fp, "", 0), 0);
  EXPECT_EQ(my_cupsFileTell(fp), 5);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  EXPECT_EQ(ReadFile(path), "hello");
}

// The data is one byte longer than the 4096-byte buffer. 4000 + 96 fills the buffer exactly and
// must not flush it; only the next byte, for which there is no room, does.
TEST(FileWrite, AWriteThatDoesNotFitFlushesTheBufferFirst) {
  TempDir dir;
  const std::string path = dir.file("out");
  const std::string data = Pattern(4097);
  cups_file_t *fp = my_cupsFileOpen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(my_cupsFileWrite(fp, data.data(), 4000), 4000);
  EXPECT_EQ(my_cupsFileWrite(fp, data.data() + 4000, 96), 96);  // exactly fills it
  EXPECT_EQ(SizeOf(path), 0);
  EXPECT_EQ(my_cupsFileTell(fp), 4096);
  EXPECT_EQ(my_cupsFileWrite(fp, data.data() + 4096, 1), 1);  // flushes the 4096
  // The file has the 4096 flushed bytes while the last one waits in the buffer, so the position is
  // one ahead of the size on disk.
  EXPECT_EQ(SizeOf(path), 4096);
  EXPECT_EQ(my_cupsFileTell(fp), 4097);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  ExpectSameBytes(ReadFile(path), data);
}

// 10 bytes are waiting when 10000 more arrive. They have to reach the file before the large write
// does, or the content would be out of order; the size of 10010 before the close shows that
// nothing of either was held back.
TEST(FileWrite, AWriteLargerThanTheBufferReachesTheFileIntact) {
  TempDir dir;
  const std::string path = dir.file("out");
  const std::string head = "0123456789", big = Pattern(10000), tail = "tail!";
  cups_file_t *fp = my_cupsFileOpen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(my_cupsFileWrite(fp, head.data(), head.size()), 10);
  EXPECT_EQ(my_cupsFileWrite(fp, big.data(), big.size()), 10000);
  EXPECT_EQ(SizeOf(path), 10010);  // the buffer, then the write itself
  EXPECT_EQ(my_cupsFileTell(fp), 10010);
  EXPECT_EQ(my_cupsFileWrite(fp, tail.data(), tail.size()), 5);
  EXPECT_EQ(my_cupsFileTell(fp), 10015);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  ExpectSameBytes(ReadFile(path), head + big + tail);

  // A big write into an empty buffer goes straight out too.
  fp = my_cupsFileOpen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  // 4097 is the smallest write that cannot fit into the buffer even when it is empty.
  EXPECT_EQ(my_cupsFileWrite(fp, big.data(), 4097), 4097);
  EXPECT_EQ(SizeOf(path), 4097);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  ExpectSameBytes(ReadFile(path), big.substr(0, 4097));
}

TEST(FileWrite, TempFileTakesAPageSizedWrite) {
  // As the spooling uses it: positions before and after one big write.
  TempDir dir;
  ScopedEnv tmpdir("TMPDIR", dir.path());
  char path[1024];
  cups_file_t *fp = my_cupsTempFile2(path, sizeof path);
  ASSERT_NE(fp, nullptr);
  // The first page has 51 * 203 = 10353 bytes, more than the buffer, and the second has 13, which
  // stay in it. The positions must therefore be 10353 and 10366, whichever way the bytes went.
  const std::string page1 = Pattern(51 * 203), page2 = Pattern(13, 3);
  EXPECT_EQ(my_cupsFileTell(fp), 0);
  EXPECT_EQ(my_cupsFileWrite(fp, page1.data(), page1.size()), static_cast<ssize_t>(page1.size()));
  EXPECT_EQ(my_cupsFileTell(fp), static_cast<off_t>(page1.size()));
  EXPECT_EQ(my_cupsFileWrite(fp, page2.data(), page2.size()), 13);
  EXPECT_EQ(my_cupsFileTell(fp), static_cast<off_t>(page1.size() + 13));
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  ExpectSameBytes(ReadFile(path), page1 + page2);
}

// Makes the same calls on both implementations and compares each return value and position, then
// the files. It fixes the behaviour at the buffer's edges without spelling out numbers for each
// step.
TEST(FileWrite, SameResultsAsLibcups) {
  TempDir dir;
  const std::string mine = dir.file("mine"), theirs = dir.file("theirs");
  // Chosen round the 4096-byte buffer: 10 + 4086 fills it exactly, 1 forces a flush, 5000 is too
  // large for it, 0 is an empty write, and 4096, 4095 and 4097 lie on and beside the limit.
  // Together they make 21390 bytes.
  const std::size_t sizes[] = {10, 4086, 1, 5000, 0, 3, 4096, 4095, 2, 4097};
  std::size_t total = 0;
  for (std::size_t n : sizes) total += n;
  const std::string data = Pattern(total);
  cups_file_t *a = my_cupsFileOpen(mine.c_str(), "w");
  cups_file_t *b = cupsFileOpen(theirs.c_str(), "w");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  std::size_t at = 0;
  for (std::size_t n : sizes) {
    EXPECT_EQ(my_cupsFileWrite(a, data.data() + at, n), cupsFileWrite(b, data.data() + at, n)) << n;
    EXPECT_EQ(my_cupsFileTell(a), cupsFileTell(b)) << n;
    at += n;
  }
  ASSERT_EQ(at, data.size());
  EXPECT_EQ(my_cupsFileClose(a), cupsFileClose(b));
  ExpectSameBytes(ReadFile(mine), ReadFile(theirs));
  // Agreement alone would also hold if both files were wrong in the same way, so the content is
  // checked against the source as well.
  ExpectSameBytes(ReadFile(mine), data);
}

// On Linux each write to /dev/full fails for lack of space. The one byte is accepted into the
// buffer and reported as written, so the close is the first call that can tell the caller of the
// loss.
TEST(FileClose, FailsWhenTheFlushFails) {
  cups_file_t *fp = my_cupsFileOpen("/dev/full", "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(my_cupsFileWrite(fp, "x", 1), 1);  // buffered
  EXPECT_EQ(my_cupsFileClose(fp), -1);
}

TEST(FileWrite, FailedWriteGivesMinusOne) {
  cups_file_t *fp = my_cupsFileOpen("/dev/full", "w");
  ASSERT_NE(fp, nullptr);
  const std::string data = Pattern(5000);
  // A write of exactly 4096 bytes still fits into the empty buffer, so it succeeds although the
  // device takes nothing.
  EXPECT_EQ(my_cupsFileWrite(fp, data.data(), 4096), 4096);  // fills the buffer
  EXPECT_EQ(my_cupsFileWrite(fp, data.data(), 1), -1);       // its flush fails
  EXPECT_EQ(my_cupsFileWrite(fp, data.data(), 5000), -1);    // straight to the descriptor
  my_cupsFileClose(fp);
}

// A file opened for reading has nothing to flush, so the -1 can only come from closing a
// descriptor that is no longer open.
TEST(FileClose, FailsWhenTheCloseFails) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  cups_file_t *fp = my_cupsFileOpenFd(fds[0], "r");
  ASSERT_NE(fp, nullptr);
  close(fds[0]);  // behind the file's back
  EXPECT_EQ(my_cupsFileClose(fp), -1);
  close(fds[1]);
}

TEST(FileClose, ClosesTheDescriptor) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  cups_file_t *fp = my_cupsFileOpenFd(fds[1], "w");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(my_cupsFileWrite(fp, "abc", 3), 3);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  // fcntl fails on a number that is not open, which shows that closing the file gave up the
  // descriptor handed to it.
  EXPECT_EQ(fcntl(fds[1], F_GETFD), -1);
  char buf[8];
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 3);  // flushed, then end of file
  // End of file appears only when the last write end is closed; if the descriptor had leaked, this
  // read would wait instead of returning 0.
  EXPECT_EQ(read(fds[0], buf, sizeof buf), 0);
  close(fds[0]);
}

// ---- Reading, lines, seeking -------------------------------------------------------

// A file "in" of these bytes in `dir`, opened for reading.
cups_file_t *OpenToRead(const TempDir &dir, const std::string &bytes) {
  // The result may be null, which each caller checks, and the caller has to close it. Every call
  // overwrites the same name, so a directory serves one such file at a time.
  const std::string path = dir.file("in");
  WriteFile(path, bytes);
  return my_cupsFileOpen(path.c_str(), "r");
}

// CR LF, LF and a lone CR each end a line and are kept in it, so the lengths 4, 3, 3 and 2 add up
// to the 12 bytes of the file. Because an empty line still holds its ending, a length of 0 is free
// to mean the end.
TEST(FileRead, LinesKeepTheirEndings) {
  TempDir dir;
  cups_file_t *fp = OpenToRead(dir, "ab\r\ncd\nef\rgh");
  ASSERT_NE(fp, nullptr);
  char line[64];
  EXPECT_EQ(my_cupsFileGetLine(fp, line, sizeof line), 4u);
  EXPECT_STREQ(line, "ab\r\n");
  EXPECT_EQ(my_cupsFileTell(fp), 4);
  EXPECT_EQ(my_cupsFileGetLine(fp, line, sizeof line), 3u);
  EXPECT_STREQ(line, "cd\n");
  EXPECT_EQ(my_cupsFileGetLine(fp, line, sizeof line), 3u);
  EXPECT_STREQ(line, "ef\r");
  EXPECT_EQ(my_cupsFileGetLine(fp, line, sizeof line), 2u);
  EXPECT_STREQ(line, "gh");
  EXPECT_EQ(my_cupsFileTell(fp), 12);
  EXPECT_EQ(my_cupsFileGetLine(fp, line, sizeof line), 0u);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(my_cupsFileClose(fp), 0);
}

// Two bytes of the size are held back, one for the terminator and one for an LF that follows a CR.
// A size of 6 thus gives four characters, and 3 gives one, or the pair CR LF. With a size of 2
// nothing is read or consumed: the next call still starts at "a".
TEST(FileRead, LinesAreCutToTheBuffer) {
  TempDir dir;
  cups_file_t *fp = OpenToRead(dir, "abcdef\r\nz");
  ASSERT_NE(fp, nullptr);
  char line[8];
  EXPECT_EQ(my_cupsFileGetLine(fp, line, 2), 0u);  // too small for anything
  EXPECT_EQ(my_cupsFileGetLine(fp, line, 3), 1u);
  EXPECT_STREQ(line, "a");
  EXPECT_EQ(my_cupsFileGetLine(fp, line, 6), 4u);
  EXPECT_STREQ(line, "bcde");
  EXPECT_EQ(my_cupsFileGetLine(fp, line, 3), 1u);  // room for one byte only
  EXPECT_STREQ(line, "f");
  EXPECT_EQ(my_cupsFileGetLine(fp, line, 3), 2u);  // a CR keeps its LF
  EXPECT_STREQ(line, "\r\n");
  EXPECT_EQ(my_cupsFileGetLine(fp, line, 8), 1u);
  EXPECT_STREQ(line, "z");
  EXPECT_EQ(my_cupsFileClose(fp), 0);
}

TEST(FileRead, ReadTellSeekAndRewind) {
  TempDir dir;
  cups_file_t *fp = OpenToRead(dir, "ab\r\ncd\nef\rgh");
  ASSERT_NE(fp, nullptr);
  char buf[128];
  // Asking for nothing gives 0, while reading at the end of the file gives -1, so the two cases
  // stay apart.
  EXPECT_EQ(my_cupsFileRead(fp, buf, 0), 0);
  EXPECT_EQ(my_cupsFileRead(fp, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "ab\r\nc");
  EXPECT_EQ(my_cupsFileTell(fp), 5);
  // A short count is no error: 100 bytes are wanted and the 12 - 5 = 7 that remain are returned.
  EXPECT_EQ(my_cupsFileRead(fp, buf, 100), 7);  // the rest
  EXPECT_EQ(std::string(buf, 7), "d\nef\rgh");
  EXPECT_EQ(my_cupsFileTell(fp), 12);
  EXPECT_EQ(my_cupsFileRead(fp, buf, 1), -1);  // at the end, as libcups

  // Seeking must also work once the end has been met, so a remembered end of file may not outlast
  // the move.
  EXPECT_EQ(my_cupsFileSeek(fp, 2), 2);
  EXPECT_EQ(my_cupsFileTell(fp), 2);
  EXPECT_EQ(my_cupsFileRead(fp, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "\r\nc");
  EXPECT_EQ(my_cupsFileTell(fp), 5);
  EXPECT_EQ(my_cupsFileSeek(fp, 12), 12);
  EXPECT_EQ(my_cupsFileRead(fp, buf, 3), -1);
  // A position past the end is accepted and reported; only the read that follows finds nothing
  // there.
  EXPECT_EQ(my_cupsFileSeek(fp, 100), 100);
  EXPECT_EQ(my_cupsFileTell(fp), 100);
  EXPECT_EQ(my_cupsFileRead(fp, buf, 3), -1);
  EXPECT_EQ(my_cupsFileSeek(fp, -1), -1);

  EXPECT_EQ(my_cupsFileRewind(fp), 0);
  EXPECT_EQ(my_cupsFileTell(fp), 0);
  EXPECT_EQ(my_cupsFileRead(fp, buf, 100), 12);
  EXPECT_EQ(std::string(buf, 12), "ab\r\ncd\nef\rgh");
  EXPECT_EQ(my_cupsFileClose(fp), 0);
}

// The sizes add up to 8199 after the first four, so the fifth read gets the remaining 1801 bytes
// of its 4999 and the sixth gets -1, which ends the loop. The positions are checked after each
// read, across several refills of the buffer.
TEST(FileRead, LargeFileInOddChunksAndSeeksAcrossBuffers) {
  TempDir dir;
  const std::string data = Pattern(10000);
  cups_file_t *fp = OpenToRead(dir, data);
  ASSERT_NE(fp, nullptr);
  std::string back;
  char buf[5000];
  for (std::size_t n : {1u, 7u, 4095u, 4096u, 4999u, 4999u}) {
    ssize_t got = my_cupsFileRead(fp, buf, n);
    if (got < 0) break;
    back.append(buf, static_cast<std::size_t>(got));
    EXPECT_EQ(my_cupsFileTell(fp), static_cast<off_t>(back.size()));
  }
  ExpectSameBytes(back, data);

  EXPECT_EQ(my_cupsFileSeek(fp, 9000), 9000);
  EXPECT_EQ(my_cupsFileRead(fp, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), data.substr(9000, 5));
  EXPECT_EQ(my_cupsFileSeek(fp, 5), 5);  // long before the buffer
  EXPECT_EQ(my_cupsFileTell(fp), 5);
  // Starts at 5 and ends at 4505, so the bytes come from both sides of a buffer boundary and have
  // to be joined without a gap.
  EXPECT_EQ(my_cupsFileRead(fp, buf, 4500), 4500);
  ExpectSameBytes(std::string(buf, 4500), data.substr(5, 4500));
  EXPECT_EQ(my_cupsFileSeek(fp, 4097), 4097);  // inside the buffer
  EXPECT_EQ(my_cupsFileRead(fp, buf, 10), 10);
  EXPECT_EQ(std::string(buf, 10), data.substr(4097, 10));
  EXPECT_EQ(my_cupsFileClose(fp), 0);
}

TEST(FileRead, SameResultsAsLibcups) {
  TempDir dir;
  const std::string path = dir.file("in");
  // Holds each kind of ending, a CR directly before a CR LF, an empty line, a line longer than the
  // buffer and a last line without an ending: 30 + 5000 + 4 = 5034 bytes.
  std::string data = "first\r\nsecond\nthird\rfourth\r\r\n\n" + std::string(5000, 'x') + "\nend";
  WriteFile(path, data);
  for (std::size_t buflen : {3u, 4u, 7u, 64u, 4096u, 8192u}) {
    cups_file_t *a = my_cupsFileOpen(path.c_str(), "r");
    cups_file_t *b = cupsFileOpen(path.c_str(), "r");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<char> la(buflen), lb(buflen);
    // The limit keeps a reader that never reports its end from looping for ever. With a buflen of
    // 3 it also ends the round early: each call takes one byte, or a CR LF pair, so 5000 calls
    // consume 5002 bytes and leave 32. The read after the loop then compares a byte inside the
    // file, and in the other rounds the result at its end.
    for (int i = 0; i < 5000; ++i) {
      std::size_t na = my_cupsFileGetLine(a, la.data(), buflen);
      std::size_t nb = cupsFileGetLine(b, lb.data(), buflen);
      ASSERT_EQ(na, nb) << "buflen " << buflen << " line " << i;
      ASSERT_EQ(std::string(la.data(), na), std::string(lb.data(), nb));
      ASSERT_EQ(my_cupsFileTell(a), cupsFileTell(b));
      if (na == 0) break;
    }
    EXPECT_EQ(my_cupsFileRead(a, la.data(), 1), cupsFileRead(b, lb.data(), 1));
    EXPECT_EQ(my_cupsFileClose(a), cupsFileClose(b));
  }
  cups_file_t *a = my_cupsFileOpen(path.c_str(), "r");
  cups_file_t *b = cupsFileOpen(path.c_str(), "r");
  char ba[6000], bb[6000];
  // The first four sizes consume 4110 of the 5034 bytes, the request for 5999 gets the 924 that
  // are left, and the last two compare the answer at the end of the file.
  for (std::size_t n : {0u, 1u, 13u, 4096u, 5999u, 100u, 100u}) {
    ssize_t ra = my_cupsFileRead(a, ba, n), rb = cupsFileRead(b, bb, n);
    ASSERT_EQ(ra, rb) << n;
    // A result of -1 must not be turned into a length: the cast would make it an enormous one.
    if (ra > 0) {
      EXPECT_EQ(std::string(ba, static_cast<std::size_t>(ra)),
                std::string(bb, static_cast<std::size_t>(rb)));
    }
    EXPECT_EQ(my_cupsFileTell(a), cupsFileTell(b)) << n;
  }
  EXPECT_EQ(my_cupsFileClose(a), cupsFileClose(b));
}

// ---- Modes, opening ----------------------------------------------------------------

TEST(FileModes, EachFunctionOnlyInItsMode) {
  TempDir dir;
  const std::string path = dir.file("f");
  WriteFile(path, "data\n");
  cups_file_t *r = my_cupsFileOpen(path.c_str(), "r");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(my_cupsFileWrite(r, "x", 1), -1);
  EXPECT_EQ(my_cupsFileClose(r), 0);

  cups_file_t *w = my_cupsFileOpen(path.c_str(), "w");
  ASSERT_NE(w, nullptr);
  char buf[16];
  EXPECT_EQ(my_cupsFileRead(w, buf, 1), -1);
  EXPECT_EQ(my_cupsFileGetLine(w, buf, sizeof buf), 0u);
  EXPECT_EQ(my_cupsFileSeek(w, 0), -1);
  EXPECT_EQ(my_cupsFileRewind(w), -1);
  // The file is open for writing here, so the null buffer is the only ground for the refusal.
  EXPECT_EQ(my_cupsFileWrite(w, nullptr, 1), -1);
  EXPECT_EQ(my_cupsFileClose(w), 0);

  // With no file the position is 0, not -1, so this function cannot report an error; the others
  // have a failure value of their own.
  EXPECT_EQ(my_cupsFileTell(nullptr), 0);
  EXPECT_EQ(my_cupsFileClose(nullptr), -1);
  EXPECT_EQ(my_cupsFileWrite(nullptr, "x", 1), -1);
  EXPECT_EQ(my_cupsFileRead(nullptr, buf, 1), -1);
  EXPECT_EQ(my_cupsFileGetLine(nullptr, buf, sizeof buf), 0u);
  EXPECT_EQ(my_cupsFileSeek(nullptr, 0), -1);
  EXPECT_EQ(my_cupsFileRewind(nullptr), -1);
}

TEST(FileModes, OnlyReadWriteAndAppend) {
  TempDir dir;
  const std::string path = dir.file("f");
  WriteFile(path, "");
  // The whole mode string has to match, not just its first letter: "w9" and "wm0644" are refused
  // although "w" is valid, and "A" shows that case matters.
  for (const char *mode : {"", "rw", "r+", "x", "w9", "wm0644", "s", "A"}) {
    errno = 0;
    EXPECT_EQ(my_cupsFileOpen(path.c_str(), mode), nullptr) << mode;
    EXPECT_EQ(errno, EINVAL) << mode;
    EXPECT_EQ(my_cupsFileOpenFd(0, mode), nullptr) << mode;
  }
  EXPECT_EQ(my_cupsFileOpen(path.c_str(), nullptr), nullptr);
  EXPECT_EQ(my_cupsFileOpen(nullptr, "r"), nullptr);
  EXPECT_EQ(my_cupsFileOpenFd(0, nullptr), nullptr);
  EXPECT_EQ(my_cupsFileOpenFd(-1, "r"), nullptr);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"f"});
}

TEST(FileOpen, MissingFileForReading) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(my_cupsFileOpen(dir.file("missing").c_str(), "r"), nullptr);
  EXPECT_EQ(errno, ENOENT);
  // Opening for writing creates the file but not the directories above it.
  EXPECT_EQ(my_cupsFileOpen(dir.file("no/such/dir").c_str(), "w"), nullptr);
}

TEST(FileOpen, CreatesWith0666LessTheCreationMask) {
  TempDir dir;
  {
    // 0666 less 027 leaves 0640. The later scope, with a mask of 0, shows that the 0666 is what
    // the code itself asks for.
    ScopedUmask mask(027);
    cups_file_t *w = my_cupsFileOpen(dir.file("w").c_str(), "w");
    cups_file_t *a = my_cupsFileOpen(dir.file("a").c_str(), "a");
    ASSERT_NE(w, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(my_cupsFileClose(w), 0);
    EXPECT_EQ(my_cupsFileClose(a), 0);
  }
  EXPECT_EQ(PermissionsOf(dir.file("w")), 0640u);
  EXPECT_EQ(PermissionsOf(dir.file("a")), 0640u);
  {
    ScopedUmask mask(0);
    cups_file_t *w = my_cupsFileOpen(dir.file("w0").c_str(), "w");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(my_cupsFileClose(w), 0);
  }
  EXPECT_EQ(PermissionsOf(dir.file("w0")), 0666u);
}

TEST(FileOpen, WriteTruncatesAndAppendAppends) {
  TempDir dir;
  const std::string path = dir.file("f");
  WriteFile(path, "abc");
  cups_file_t *fp = my_cupsFileOpen(path.c_str(), "a");
  ASSERT_NE(fp, nullptr);
  // In append mode the position starts at the size of the existing file, 3 here, and goes on from
  // there to 5.
  EXPECT_EQ(my_cupsFileTell(fp), 3);
  EXPECT_EQ(my_cupsFileWrite(fp, "de", 2), 2);
  EXPECT_EQ(my_cupsFileTell(fp), 5);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  EXPECT_EQ(ReadFile(path), "abcde");

  fp = my_cupsFileOpen(path.c_str(), "w");
  ASSERT_NE(fp, nullptr);
  // Nothing has been written yet, so it is the opening that truncates the file, not the first
  // flush.
  EXPECT_EQ(SizeOf(path), 0);
  EXPECT_EQ(my_cupsFileWrite(fp, "z", 1), 1);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  EXPECT_EQ(ReadFile(path), "z");
}

// The descriptor stands at offset 2 and was opened without O_APPEND. The wrapper neither seeks nor
// truncates: its own position starts at 0, and the two bytes replace "cd" in the middle.
TEST(FileOpen, AppendOnADescriptorBehavesLikeWrite) {
  TempDir dir;
  const std::string path = dir.file("f");
  WriteFile(path, "abcdef");
  int fd = open(path.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  cups_file_t *fp = my_cupsFileOpenFd(fd, "a");
  ASSERT_NE(fp, nullptr);
  EXPECT_EQ(my_cupsFileTell(fp), 0);
  EXPECT_EQ(my_cupsFileWrite(fp, "XY", 2), 2);
  EXPECT_EQ(my_cupsFileTell(fp), 2);
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  EXPECT_EQ(ReadFile(path), "abXYef");  // at the descriptor's place, nothing cut
}

TEST(FileOpen, DescriptorsAreCloseOnExec) {
  TempDir dir;
  const std::string path = dir.file("f");
  cups_file_t *w = my_cupsFileOpen(path.c_str(), "w");
  ASSERT_NE(w, nullptr);
  // Works only while the file is open, since the descriptor is looked up among those the process
  // holds.
  int fd = DescriptorOn(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsCloseOnExec(fd));
  EXPECT_EQ(my_cupsFileClose(w), 0);

  cups_file_t *r = my_cupsFileOpen(path.c_str(), "r");
  ASSERT_NE(r, nullptr);
  fd = DescriptorOn(path);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(IsCloseOnExec(fd));
  EXPECT_EQ(my_cupsFileClose(r), 0);

  fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Makes sure that the flag is clear beforehand, so that finding it set below proves that
  // my_cupsFileOpenFd did it.
  ASSERT_FALSE(IsCloseOnExec(fd));
  cups_file_t *wrapped = my_cupsFileOpenFd(fd, "r");
  ASSERT_NE(wrapped, nullptr);
  EXPECT_TRUE(IsCloseOnExec(fd));
  EXPECT_EQ(my_cupsFileClose(wrapped), 0);
}

// Descriptor 0 reads `input` for one scope, with the shared standard-input
// file made afresh on it and forgotten again afterwards, so that no run of a
// test sees what another one left buffered.
class ScopedStdin {
 public:
  explicit ScopedStdin(const std::string &input) : saved_(dup(0)) {
    int fds[2];
    ok_ = saved_ >= 0 && pipe(fds) == 0;
    if (!ok_) return;
    // The input is written before anyone reads, so it has to fit into the pipe, or the write would
    // block for ever.
    ok_ = dup2(fds[0], 0) == 0 &&
          write(fds[1], input.data(), input.size()) == static_cast<ssize_t>(input.size());
    close(fds[0]);
    // With the last write end closed, a reader gets the end of file after the input instead of
    // waiting for more. Descriptor 0 keeps the read end open.
    close(fds[1]);
    druv_private::ResetStdinFile();
  }
  ~ScopedStdin() {
    // The shared file is forgotten before descriptor 0 changes back, so bytes buffered from the
    // pipe cannot be taken for real standard input later.
    druv_private::ResetStdinFile();
    if (saved_ >= 0) {
      dup2(saved_, 0);
      close(saved_);
    }
  }
  ScopedStdin(const ScopedStdin &) = delete;
  ScopedStdin &operator=(const ScopedStdin &) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_;
  bool ok_ = false;
};

TEST(FileStdin, OneSharedFileOnDescriptorZero) {
  ScopedStdin stdin_pipe("one\ntwo\n");
  ASSERT_TRUE(stdin_pipe.ok());

  cups_file_t *in = my_cupsFileStdin();
  ASSERT_NE(in, nullptr);
  EXPECT_TRUE(IsCloseOnExec(0));
  EXPECT_EQ(my_cupsFileStdin(), in);
  char line[16];
  EXPECT_EQ(my_cupsFileGetLine(in, line, sizeof line), 4u);
  EXPECT_STREQ(line, "one\n");
  EXPECT_EQ(my_cupsFileWrite(in, "x", 1), -1);  // a read file
  // The shared file is not the caller's to destroy: closing it succeeds, but the object,
  // descriptor 0 and the unread second line all have to survive, as the calls below check.
  EXPECT_EQ(my_cupsFileClose(in), 0);
  EXPECT_NE(fcntl(0, F_GETFD), -1) << "descriptor 0 was closed";
  EXPECT_EQ(my_cupsFileStdin(), in);  // still the shared one, still usable
  EXPECT_EQ(my_cupsFileGetLine(in, line, sizeof line), 4u);
  EXPECT_STREQ(line, "two\n");
}

// ---- Retries on EINTR and EAGAIN ------------------------------------------------------

std::atomic<int> g_alarms{0};
// A real handler is needed because an ignored signal interrupts no system call. It may run at any
// point in the thread, so it does nothing but increment an atomic counter.
void OnAlarm(int) { ++g_alarms; }

// SIGALRM every 2 ms without SA_RESTART, so that blocking reads and writes
// of this thread are interrupted; threads started while it lasts do not take
// the signal.
class ScopedInterrupts {
 public:
  // Blocks the signal before the helper threads exist, since a new thread inherits the mask of the
  // one that starts it. The expected order is therefore constructor, threads, Start().
  ScopedInterrupts() {
    struct sigaction sa {};
    sa.sa_handler = &OnAlarm;
    sigemptyset(&sa.sa_mask);
    // Without SA_RESTART the interrupted read or write returns EINTR; with it the kernel would
    // resume the call and the retry under test would never run.
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, &old_);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }
  // Call after starting the helper threads.
  void Start() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGALRM);
    // Affects the calling thread alone, so the alarms go to the thread that runs the code under
    // test.
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    itimerval t{{0, 2000}, {0, 2000}};
    setitimer(ITIMER_REAL, &t, nullptr);
  }
  ~ScopedInterrupts() {
    itimerval off{};
    // The timer goes first, so that no new alarm arrives, and the old action comes back last. If
    // that is the default one, an alarm still pending at that moment would end the process.
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_IGN);  // drops one still pending
    sigaction(SIGALRM, &old_, nullptr);
  }
  ScopedInterrupts(const ScopedInterrupts &) = delete;
  ScopedInterrupts &operator=(const ScopedInterrupts &) = delete;

 private:
  struct sigaction old_ {};
};

// Returns once all write ends are closed, or on an error other than EINTR. The descriptor must
// block: on a non-blocking one an empty pipe gives EAGAIN, which would end the loop too early.
std::string DrainAll(int fd) {
  std::string all;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

// The kernel's own thread number, which is what names the directories under /proc/self/task; a
// pthread_t would not do.
pid_t ThisThread() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// The system call that thread `tid` of this process is blocked in, or -1
// while it runs.
long BlockedCall(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long call = -1;
  // The file starts with a word instead of a number while the thread runs. The failed extraction
  // then stores 0 in `call`, and 0 is itself a valid call number on some machines, so the state of
  // the stream decides and not the value.
  return in >> call ? call : -1;
}

// Polls `done` until it holds, for at most 30 s: long enough for any loaded
// machine, short enough that a fault fails instead of hanging.
template <typename Done>
bool WaitFor(Done done) {
  // Uses the steady clock, so setting the system time during the test neither shortens nor
  // prolongs the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until thread `tid` is blocked in one of `calls`.
bool WaitUntilBlockedIn(pid_t tid, std::initializer_list<long> calls) {
  return WaitFor([&] {
    const long call = BlockedCall(tid);
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  });
}

// Waits until thread `tid` is blocked in `call` and has since been
// interrupted: an alarm that arrives while it is blocked there breaks the
// call, and the code under test must have entered it again.
bool WaitUntilInterruptedIn(pid_t tid, long call) {
  if (!WaitUntilBlockedIn(tid, {call})) return false;
  // If 5 alarms have been counted here, the wait goes on until 7. The thread must then be found in
  // the same call again; code that gave up on EINTR would not return to it, and the wait would run
  // into its time limit.
  const int seen = g_alarms.load();
  return WaitFor([&] { return g_alarms.load() >= seen + 2; }) && WaitUntilBlockedIn(tid, {call});
}

// The calls a descriptor that would block is waited for in.
const std::initializer_list<long> kPollCalls = {
#ifdef SYS_poll
    SYS_poll,
#endif
    SYS_ppoll};

TEST(FileRetries, ReadGoesOnAfterInterruptions) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  g_alarms = 0;
  // Taken before the helper starts, because inside the lambda the same function would give the
  // helper's own number.
  const pid_t reader = ThisThread();
  ScopedInterrupts interrupts;
  std::thread writer([&] {
    // The data is held back until the reader has been through an interruption, so the test does
    // not depend on lucky timing.
    EXPECT_TRUE(WaitUntilInterruptedIn(reader, SYS_read));
    EXPECT_EQ(write(fds[1], "late\n", 5), 5);
    close(fds[1]);
  });
  interrupts.Start();
  cups_file_t *fp = my_cupsFileOpenFd(fds[0], "r");
  ASSERT_NE(fp, nullptr);
  char buf[16];
  EXPECT_EQ(my_cupsFileRead(fp, buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "late\n");
  EXPECT_GT(g_alarms.load(), 0);
  writer.join();
  EXPECT_EQ(my_cupsFileClose(fp), 0);
}

TEST(FileRetries, WriteGoesOnAfterInterruptions) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string data = Pattern(300000);  // far more than a pipe holds
  std::string got;
  g_alarms = 0;
  const pid_t writer = ThisThread();
  ScopedInterrupts interrupts;
  std::thread reader([&] {
    EXPECT_TRUE(WaitUntilInterruptedIn(writer, SYS_write));
    got = DrainAll(fds[0]);
  });
  interrupts.Start();
  cups_file_t *fp = my_cupsFileOpenFd(fds[1], "w");
  ASSERT_NE(fp, nullptr);
  // One call must deliver the full count, although the pipe takes the data in pieces and alarms
  // break in between.
  EXPECT_EQ(my_cupsFileWrite(fp, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  // Must come before the join: DrainAll in the helper ends only when the write end is closed, so
  // joining first would leave both threads waiting for each other.
  EXPECT_EQ(my_cupsFileClose(fp), 0);
  reader.join();
  close(fds[0]);
  EXPECT_GT(g_alarms.load(), 0);
  ExpectSameBytes(got, data);
}

TEST(FileRetries, NonBlockingDescriptorsAreWaitedFor) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  const std::string data = Pattern(200000);
  std::string got;
  const pid_t self = ThisThread();
  std::thread reader([&] {
    // The pipe is full and the writer waits for room.
    EXPECT_TRUE(WaitUntilBlockedIn(self, kPollCalls));
    // DrainAll needs a descriptor that blocks. The flag belongs to each end of the pipe
    // separately, so the writing end stays non-blocking and goes on testing the wait.
    int flags = fcntl(fds[0], F_GETFL);
    fcntl(fds[0], F_SETFL, flags & ~O_NONBLOCK);
    got = DrainAll(fds[0]);
  });
  cups_file_t *w = my_cupsFileOpenFd(fds[1], "w");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(my_cupsFileWrite(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  EXPECT_EQ(my_cupsFileClose(w), 0);
  reader.join();
  ExpectSameBytes(got, data);
  close(fds[0]);

  ASSERT_EQ(pipe2(fds, O_NONBLOCK), 0);
  std::thread writer([&] {
    // The pipe is empty and the reader waits for data.
    EXPECT_TRUE(WaitUntilBlockedIn(self, kPollCalls));
    EXPECT_EQ(write(fds[1], "soon", 4), 4);
    close(fds[1]);
  });
  cups_file_t *r = my_cupsFileOpenFd(fds[0], "r");
  ASSERT_NE(r, nullptr);
  char buf[8];
  // The first attempt finds an empty non-blocking pipe. The call has to wait and then return the
  // four bytes, not pass the EAGAIN on as -1.
  EXPECT_EQ(my_cupsFileRead(r, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "soon");
  writer.join();
  EXPECT_EQ(my_cupsFileClose(r), 0);
}

}  // namespace
