// Hostile input, cancellation, a broken backend and a full spool.  The real
// filter binary runs against queues of a private scheduler (its PPD comes
// through cupsGetPPD as in production); a stream cut at every byte offset
// runs in-process.  Whatever the input: no crash, no sanitizer report, the
// stated status, nothing on standard output when the spooling fails, every
// log line with its level prefix, and nothing left in TMPDIR.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cups/ppd.h>
#include <cups/raster.h>
#include <gtest/gtest.h>

#include "cups_table.h"
#include "driver.h"
#include "druv/debug.h"
#include "druvstream.h"
#include "job.h"
#include "output.h"
#include "raster_writer.h"
#include "rastertodruv.h"
#include "scheduler.h"
#include "spool.h"
#include "targets.h"
#include "test_util.h"

#if defined(__SANITIZE_ADDRESS__)
// libcups leaks inside ppdOpenFile on some broken PPDs, whoever closes them;
// the fuzz regressions hold such PPDs.  Only this process is spared: the
// filter binary runs without the suppression.
extern "C" const char *__lsan_default_suppressions() { return "leak:_ppdOpen\n"; }
#endif

namespace {

using druvtest::MakeHeader;
using druvtest::MakePage;
using druvtest::RasterPage;
using druvtest::RunResult;
using druvtest::TempDir;

const std::string kPpdDir = DRUV_PPD_DIR;
const std::string kModelPpd = kPpdDir + "/druv4203.ppd";

// ---- Raw rasters -----------------------------------------------------------

// The version 3 stream: the sync word "RaS3" as a 32-bit number in the
// machine's byte order (so "3SaR" on disk here), then per page the whole
// page header as it lies in memory and the rows uncompressed.  Written by
// hand, so that any header reaches the reader, not only what libcups would
// write.
static_assert(sizeof(cups_page_header2_t) == 1796, "the version 3 page header is 1796 bytes");

struct RawPage {
  cups_page_header2_t header;
  std::string data;
};

std::string RawRaster(const std::vector<RawPage> &pages) {
  const std::uint32_t sync = CUPS_RASTER_SYNC;
  std::string bytes(reinterpret_cast<const char *>(&sync), sizeof sync);
  for (const RawPage &page : pages) {
    bytes.append(reinterpret_cast<const char *>(&page.header), sizeof page.header);
    bytes += page.data;
  }
  return bytes;
}

// An 8-bit page of the default conversion, 64 x 16 pixels, with a 2 x 1 inch
// page size, and its rows.
RawPage GreyPage(unsigned width = 64, unsigned height = 16) {
  RawPage page{MakeHeader(width, height, 8, 203, 203, 144, 72), {}};
  page.data.assign(static_cast<std::size_t>(page.header.cupsBytesPerLine) * height, '\x80');
  return page;
}

// A raster made by the project's writer, as the filters before ours write it.
std::string Raster(const std::vector<RasterPage> &pages, cups_mode_t mode = CUPS_RASTER_WRITE) {
  return druvtest::RasterBytes(pages, mode);
}

std::vector<RasterPage> Pages(unsigned count, unsigned width, unsigned height, unsigned bits) {
  std::vector<RasterPage> pages;
  for (unsigned i = 0; i < count; ++i) {
    RasterPage page = MakePage(MakeHeader(width, height, bits, 203, 203), 0);
    for (std::size_t b = 0; b < page.data.size(); ++b) {
      page.data[b] = static_cast<std::uint8_t>(b * 7 + i);
    }
    pages.push_back(std::move(page));
  }
  return pages;
}

// ---- What every run must show -------------------------------------------------

enum class Output {
  kNone,    // the job failed: not a byte on standard output
  kLabels,  // a whole job of `labels` labels
};

struct Expected {
  int status = 0;
  Output output = Output::kLabels;
  std::size_t labels = 1;
  std::string log;  // a text the log must hold, if any
};

// A raster without a readable page: nothing sent, one line.
const Expected kNoPages = {1, Output::kNone, 0, "ERROR: No pages found in the raster."};

// Every line the scheduler reads from standard error begins with a level
// prefix (or the page accounting's "PAGE: ") and holds no control
// character; a sanitizer report fails this too.
void ExpectCleanLog(const std::string &err) {
  EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  std::size_t start = 0;
  while (start < err.size()) {
    std::size_t end = err.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "log does not end with a line feed: " << err;
    const std::string line = err.substr(start, end - start);
    bool prefixed = line.rfind("PAGE: ", 0) == 0;
    for (const ErrorLevel &entry : ListErrorLevel) {
      prefixed = prefixed || line.rfind(entry.prefix, 0) == 0;
    }
    EXPECT_TRUE(prefixed) << "line without a level prefix: " << line;
    for (char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      EXPECT_FALSE(byte < 0x20 || byte == 0x7F) << "control character in: " << line;
    }
    start = end + 1;
  }
}

// The stream as the printer reads it: no problem, every bitmap complete and
// every label printed, so it ends on a command boundary.  A job of no label
// is whole too (the reader notes that it has none).
druvstream::Job ExpectWholeJob(const std::string &out) {
  druvstream::Job job = druvstream::Inspect(out);
  EXPECT_EQ(job.problems_dropped, 0u);
  for (const druvstream::Problem &problem : job.problems) {
    const bool empty_job = job.labels.empty() && problem.message.rfind("no label", 0) == 0;
    EXPECT_TRUE(empty_job) << "at byte " << problem.offset << ": " << problem.message;
  }
  for (const druvstream::Label &label : job.labels) {
    EXPECT_TRUE(label.printed) << "label " << label.number << " has no PRINT";
    for (const druvstream::Bitmap &bitmap : label.bitmaps) {
      EXPECT_EQ(bitmap.received, bitmap.claimed()) << "label " << label.number;
    }
  }
  return job;
}

void ExpectOutcome(int status, const std::string &out, const std::string &err,
                   const Expected &expected) {
  EXPECT_EQ(status, expected.status) << err;
  ExpectCleanLog(err);
  if (!expected.log.empty()) {
    EXPECT_NE(err.find(expected.log), std::string::npos) << err;
  }
  switch (expected.output) {
    case Output::kNone:
      EXPECT_EQ(out.size(), 0u) << err;
      break;
    case Output::kLabels:
      EXPECT_EQ(ExpectWholeJob(out).labels.size(), expected.labels) << err;
      break;
  }
}

// ---- A filter process under the test's control ------------------------------------

struct ChildSetup {
  std::vector<std::string> argv;
  std::map<std::string, std::string> env;
  rlim_t file_size_limit = RLIM_INFINITY;
  rlim_t memory_limit = RLIM_INFINITY;  // address space
};

// The filter with its three standard streams on pipes.  Standard error is
// collected as it comes; the test feeds standard input and reads standard
// output at its own pace.
class Child {
 public:
  explicit Child(const ChildSetup &setup) {
    int in[2], out[2], err[2];
    if (pipe(in) || pipe(out) || pipe(err)) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = fork();
    if (pid_ < 0) {
      throw std::runtime_error("fork failed");
    }
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
        close(fd);
      }
      // The test ignores SIGPIPE for its own writes; the filter must be
      // seen with the default, which would kill it.
      signal(SIGPIPE, SIG_DFL);
      if (setup.file_size_limit != RLIM_INFINITY) {
        // A process over the limit gets SIGXFSZ; ignored, the write fails
        // with EFBIG as on a full disk.
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{setup.file_size_limit, setup.file_size_limit};
        setrlimit(RLIMIT_FSIZE, &limit);
      }
      if (setup.memory_limit != RLIM_INFINITY) {
        rlimit limit{setup.memory_limit, setup.memory_limit};
        setrlimit(RLIMIT_AS, &limit);
      }
      for (const auto &[name, value] : setup.env) {
        setenv(name.c_str(), value.c_str(), 1);
      }
      std::vector<char *> args;
      for (const std::string &a : setup.argv) {
        args.push_back(const_cast<char *>(a.c_str()));
      }
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_reader_ = std::thread([this, fd = err[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) {
          const std::lock_guard<std::mutex> lock(err_mutex_);
          err_.append(buf, static_cast<std::size_t>(n));
        }
      }
      close(fd);
    });
  }

  ~Child() {
    if (status_ < 0) {
      kill(pid_, SIGKILL);
      Wait(60);
    }
    CloseIn();
    CloseOut();
    if (err_reader_.joinable()) {
      err_reader_.join();
    }
  }

  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;

  int in() const { return in_; }
  int out() const { return out_; }
  void CloseIn() {
    if (in_ >= 0) {
      close(in_);
      in_ = -1;
    }
  }
  void CloseOut() {
    if (out_ >= 0) {
      close(out_);
      out_ = -1;
    }
  }
  void Signal(int sig) const { kill(pid_, sig); }

  // The size of the largest file in `dir` the process holds open, and
  // whether each such file has lost its name: the spool is there, and only
  // the process holds it.  -1 when it holds none.
  std::intmax_t OpenFileIn(const std::string &dir, bool *all_nameless = nullptr) const {
    std::intmax_t largest = -1;
    bool nameless = true;
    std::error_code ec;
    const std::string fds = "/proc/" + std::to_string(pid_) + "/fd";
    for (const auto &entry : std::filesystem::directory_iterator(fds, ec)) {
      const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
      if (ec || target.rfind(dir + "/", 0) != 0) {
        continue;
      }
      nameless = nameless && target.size() > 10 &&
                 target.compare(target.size() - 10, 10, " (deleted)") == 0;
      struct stat st {};
      if (stat(entry.path().c_str(), &st) == 0) {
        largest = std::max<std::intmax_t>(largest, st.st_size);
      }
    }
    if (all_nameless) {
      *all_nameless = nameless;
    }
    return largest;
  }
  bool Exited() {
    Reap(WNOHANG);
    return status_ >= 0;
  }
  // Waits until the process holds a file of at least `bytes` open in `dir`
  // (the spool has that much), or has exited, or 60 s have passed; whether
  // it holds one.
  bool WaitForOpenFileIn(const std::string &dir, std::intmax_t bytes) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (OpenFileIn(dir) < bytes && !Exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return OpenFileIn(dir) >= bytes;
  }

  // Reads standard output up to its end.
  std::string ReadRest() {
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = read(out_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      if (n > 0) {
        text.append(buf, static_cast<std::size_t>(n));
      }
    }
    return text;
  }

  // The exit status (128 + signal for a killed process), waiting at most
  // `seconds`; -1 when the process was still running then.
  int Wait(int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!Exited() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return status_;
  }

  // Standard error so far; complete once the process has ended.
  std::string err() {
    if (err_reader_.joinable() && status_ >= 0) {
      err_reader_.join();
    }
    const std::lock_guard<std::mutex> lock(err_mutex_);
    return err_;
  }

 private:
  void Reap(int flags) {
    if (status_ >= 0) {
      return;
    }
    int wstatus = 0;
    if (waitpid(pid_, &wstatus, flags) == pid_) {
      status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    }
  }

  pid_t pid_ = -1;
  int status_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::mutex err_mutex_;
  std::string err_;
  std::thread err_reader_;
};

// ---- The private scheduler ------------------------------------------------------

class Reliability : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    missing_ = new std::string;
    for (const char *program : {"cupsd", "lpadmin", "bash"}) {
      if (druve2e::FindProgram(program).empty()) {
        *missing_ += std::string(missing_->empty() ? "" : ", ") + program;
      }
    }
    if (missing_->empty()) {
      scheduler_ = &druve2e::SharedScheduler::Get();
    }
  }

  static void TearDownTestSuite() {
    scheduler_ = nullptr;
    delete missing_;
    missing_ = nullptr;
  }

  void SetUp() override {
    if (!missing_->empty()) {
      GTEST_SKIP() << "not installed: " << *missing_;
    }
    ASSERT_TRUE(scheduler_->ok()) << scheduler_->error();
    // Writes to a filter that has gone must fail, not end the test.
    signal(SIGPIPE, SIG_IGN);
  }

  // A queue of the shipped 4 inch 203 dpi model.
  std::string ModelQueue() {
    if (!model_queue_made_) {
      EXPECT_EQ(scheduler_->AddQueue("model", kModelPpd), "");
      model_queue_made_ = true;
    }
    return "model";
  }

  // A queue whose PPD is the model's with `extra` appended.  lpadmin takes
  // only lines of up to 255 characters; `as_is` puts the text in place of
  // the queue's PPD afterwards, as someone editing the file by hand could.
  std::string HostileQueue(const std::string &extra, const std::string &as_is = {}) {
    const std::string name = "hostile" + std::to_string(++queues_);
    const std::string path = work_.file(name + ".ppd");
    druvtest::WriteFile(path, druvtest::ReadFile(kModelPpd) + extra);
    EXPECT_EQ(scheduler_->AddQueue(name, path), "");
    if (!as_is.empty()) {
      druvtest::WriteFile(scheduler_->dir() + "/root/ppd/" + name + ".ppd",
                          druvtest::ReadFile(kModelPpd) + as_is);
    }
    return name;
  }

  std::map<std::string, std::string> Env(const std::string &queue, const TempDir &tmpdir) const {
    std::map<std::string, std::string> env = scheduler_->env();
    env["PRINTER"] = queue;
    env["TMPDIR"] = tmpdir.path();
    return env;
  }

  // Runs the filter on a raster given on standard input and checks what
  // every run must show, TMPDIR included.
  void RunAndCheck(const std::string &queue, const std::string &options, const std::string &raster,
                   const Expected &expected, const std::string &copies = "1") {
    TempDir tmpdir;
    RunResult r =
        druvtest::Run({DRUV_FILTER_BINARY, "42", "tester", "reliability", copies, options},
                      Env(queue, tmpdir), raster);
    ExpectOutcome(r.status, r.out, r.err, expected);
    EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{}) << r.err;
  }

  ChildSetup FilterRun(const std::string &queue, const TempDir &tmpdir, const std::string &options,
                       const std::string &file = {}) const {
    ChildSetup setup;
    setup.argv = {DRUV_FILTER_BINARY, "42", "tester", "reliability", "1", options};
    if (!file.empty()) {
      setup.argv.push_back(file);
    }
    setup.env = Env(queue, tmpdir);
    return setup;
  }

  TempDir work_;
  int queues_ = 0;
  bool model_queue_made_ = false;

  static druve2e::Scheduler *scheduler_;
  static std::string *missing_;
};

druve2e::Scheduler *Reliability::scheduler_ = nullptr;
std::string *Reliability::missing_ = nullptr;

// ---- Page headers ---------------------------------------------------------------

struct HeaderCase {
  const char *name;
  std::function<void(RawPage &)> change;
  Expected expected;
  // The conversion that takes the page's depth.
  const char *options = "ColorOption=Halftone";
};

// Headers that libcups 2.4 reads without complaint, each wrong in a way the
// filter must catch itself or survive; and those libcups refuses, which
// leave a stream without a page.
const HeaderCase kHeaderCases[] = {
    {"line of 1 byte for 536870913 pixels",
     [](RawPage &p) {
       p.header.cupsWidth = 536870913;
       p.header.cupsBytesPerLine = 1;
       p.data.assign(16, '\x80');
     },
     // The width is out of range too, and that is what the check meets first.
     {1, Output::kNone, 0, "ERROR: Invalid raster page header: "}},
    {"height 0xFFFFFFFF",
     [](RawPage &p) { p.header.cupsHeight = 0xFFFFFFFF; },
     {1, Output::kNone, 0, "ERROR: Invalid raster page header: page dimensions out of range"}},
    {"width 0",
     [](RawPage &p) { p.header.cupsWidth = 0; },
     {1, Output::kNone, 0, "ERROR: Invalid raster page header: page has no pixels"}},
    {"width beyond 0xFFFFFF with a matching line",
     [](RawPage &p) {
       p.header.cupsWidth = 0x1000000;
       p.header.cupsBitsPerColor = p.header.cupsBitsPerPixel = 1;
       p.header.cupsBytesPerLine = 0x200000;
     },
     {1, Output::kNone, 0, "ERROR: Invalid raster page header: page dimensions out of range"}},
    // Far more dots than the head's maximum: the page takes the first label
    // size, whatever PageSize it claims (and then its rows run short).
    {"65536 x 65537 pixels",
     [](RawPage &p) {
       p.header.cupsWidth = 65536;
       p.header.cupsHeight = 65537;
       p.header.cupsBytesPerLine = 65536;
     },
     {1, Output::kNone, 0, "ERROR: Out PageSize to 812x1218 (pixel)"}},
    {"8 bits per colour in 1 bit per pixel",
     [](RawPage &p) {
       p.header.cupsBitsPerPixel = 1;
       p.header.cupsBytesPerLine = 8;
       p.data.assign(8 * 16, '\x5A');
     },
     {0, Output::kLabels, 1, ""},
     "ColorOption=Mono"},
    {"resolution 0",
     [](RawPage &p) { p.header.HWResolution[0] = p.header.HWResolution[1] = 0; },
     {1, Output::kNone, 0, "ERROR: Invalid raster page header: page resolution out of range"}},
    {"vertical resolution 0",
     [](RawPage &p) { p.header.HWResolution[1] = 0; },
     {1, Output::kNone, 0, "ERROR: Invalid raster page header: page resolution out of range"}},
    {"page size 0",
     [](RawPage &p) {
       p.header.PageSize[0] = p.header.PageSize[1] = 0;
       p.header.cupsPageSize[0] = p.header.cupsPageSize[1] = 0;
     },
     {0, Output::kLabels, 1, ""}},
    {"page size NaN",
     [](RawPage &p) { p.header.cupsPageSize[0] = p.header.cupsPageSize[1] = std::nanf(""); },
     {0, Output::kLabels, 1, ""}},
    {"NumCopies 0xFFFFFFFF",
     [](RawPage &p) { p.header.NumCopies = 0xFFFFFFFF; },
     {1, Output::kNone, 0, "ERROR: Job asks for 4294967295 copies, more than 65535"}},
    {"Collate outside true and false",
     [](RawPage &p) {
       p.header.NumCopies = 2;
       std::uint32_t value = 0x1000000;
       std::memcpy(&p.header.Collate, &value, sizeof value);
     },
     {0, Output::kLabels, 1, ""}},
    // The enumeration's field holds whatever the stream says.
    {"colour order 0x35353535",
     [](RawPage &p) {
       std::uint32_t value = 0x35353535;
       std::memcpy(&p.header.cupsColorOrder, &value, sizeof value);
     },
     {1, Output::kNone, 0, "ERROR: Invalid raster page header: unknown colour order"}},
    {"unterminated strings",
     [](RawPage &p) {
       cups_page_header2_t &h = p.header;
       for (char *text : {h.MediaClass, h.MediaColor, h.MediaType, h.OutputType}) {
         std::memset(text, 'A', 64);
       }
       std::memset(h.cupsMarkerType, 'B', sizeof h.cupsMarkerType);
       std::memset(h.cupsRenderingIntent, 'C', sizeof h.cupsRenderingIntent);
       std::memset(h.cupsPageSizeName, 'D', sizeof h.cupsPageSizeName);
       std::memset(h.cupsString, 'E', sizeof h.cupsString);
     },
     {0, Output::kLabels, 1, ""}},
    // Refused by libcups: the stream then holds no page.
    {"height 0", [](RawPage &p) { p.header.cupsHeight = 0; }, kNoPages},
    {"0 bits per pixel",
     [](RawPage &p) {
       p.header.cupsBitsPerPixel = 0;
       p.header.cupsBytesPerLine = 0;
     },
     kNoPages},
    {"241 bits per pixel", [](RawPage &p) { p.header.cupsBitsPerPixel = 241; }, kNoPages},
    {"line of 2^31 bytes", [](RawPage &p) { p.header.cupsBytesPerLine = 0x80000000u; }, kNoPages},
};

TEST_F(Reliability, WrongPageHeadersEndAsStated) {
  const std::string queue = ModelQueue();
  for (const HeaderCase &c : kHeaderCases) {
    SCOPED_TRACE(c.name);
    RawPage page = GreyPage();
    c.change(page);
    RunAndCheck(queue, c.options, RawRaster({page}), c.expected);
  }
}

// A bad page after a good one fails the whole job: nothing goes out.
TEST_F(Reliability, WrongHeaderOnALaterPageFailsTheWholeJob) {
  RawPage bad = GreyPage();
  bad.header.cupsHeight = 0xFFFFFFFF;
  RunAndCheck(ModelQueue(), "ColorOption=Halftone", RawRaster({GreyPage(), GreyPage(), bad}),
              {1, Output::kNone, 0, "ERROR: Raster Data Error."});
}

// Rasters with no page the raster library can read (a damaged PDF gives a
// cut header): nothing goes to the printer, and the log holds one line
// saying so, with the library's own reason when it gives one.
TEST_F(Reliability, RasterWithoutAReadablePageSendsNothing) {
  const std::string whole = RawRaster({GreyPage()});
  auto changed = [](void (*change)(RawPage &)) {
    RawPage page = GreyPage();
    change(page);
    return RawRaster({page});
  };
  struct Case {
    const char *name;
    std::string raster;
  };
  const Case cases[] = {
      {"an empty file", ""},
      {"the sync word alone", whole.substr(0, 4)},
      {"a header cut in the middle", whole.substr(0, 4 + sizeof(cups_page_header2_t) / 2)},
      {"height 0", changed([](RawPage &p) { p.header.cupsHeight = 0; })},
      {"0 bits per pixel", changed([](RawPage &p) {
         p.header.cupsBitsPerPixel = 0;
         p.header.cupsBytesPerLine = 0;
       })},
      {"241 bits per pixel", changed([](RawPage &p) { p.header.cupsBitsPerPixel = 241; })},
      {"a line of 2^31 bytes",
       changed([](RawPage &p) { p.header.cupsBytesPerLine = 0x80000000u; })},
  };
  const std::string queue = ModelQueue();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmpdir;
    RunResult r = druvtest::Run(
        {DRUV_FILTER_BINARY, "42", "tester", "reliability", "1", "ColorOption=Halftone"},
        Env(queue, tmpdir), c.raster);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), 0u);
    const std::string line = "ERROR: No pages found in the raster.";
    EXPECT_EQ(r.err.rfind(line, 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // A reason that only says no error happened is no reason.
    EXPECT_EQ(r.err.find(std::string(": ") + std::strerror(0)), std::string::npos) << r.err;
    ExpectCleanLog(r.err);
    EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});
  }
}

// ---- Cut streams -------------------------------------------------------------------

// Where a two-page stream is cut decides the outcome: before the first
// page's rows there is no page (a job without labels, status 1), inside a
// page's rows the spooling fails (nothing written, status 1), between the
// pages or after them every whole page prints.
Expected CutOutcome(std::size_t cut, std::size_t first_rows, std::size_t first_end,
                    std::size_t second_rows, std::size_t total) {
  if (cut < first_rows) {
    return kNoPages;
  }
  if (cut < first_end) {
    return {1, Output::kNone, 0, "ERROR: Raster Data Error."};
  }
  if (cut < second_rows) {
    return {0, Output::kLabels, 1, ""};
  }
  if (cut < total) {
    return {1, Output::kNone, 0, "ERROR: Raster Data Error."};
  }
  return {0, Output::kLabels, 2, ""};
}

// The spooling and the job loop in-process, as the filter's main program
// runs them; returns its exit status.
class InProcessJob {
 public:
  InProcessJob() {
    pdev_ = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
    pdev_->job = &druv::FilterJobContext();
    druvtest::FillWithLinkedCups(&pdev_->cups);
    pdev_->ppd = ppdOpenFile(kModelPpd.c_str());
    pdev_->dm.dmColorOption = 2;
    pdev_->dm.dmCopies = 1;
    pdev_->dm.dmPrintQuality = pdev_->dm.dmYResolution = 203;
  }
  ~InProcessJob() { DrvDisable(pdev_); }
  InProcessJob(const InProcessJob &) = delete;
  InProcessJob &operator=(const InProcessJob &) = delete;

  bool ok() const { return pdev_->ppd != nullptr; }

  // The raster comes from a file, or with `pipe_piece` through a pipe in
  // pieces of that many bytes.
  int Run(const std::string &raster, const std::string &tmpdir, std::string *out, std::string *err,
          std::size_t pipe_piece = 0) {
    const DEVMODE saved = pdev_->dm;
    int fd = -1;
    std::thread feeder;
    if (pipe_piece != 0) {
      int ends[2];
      if (pipe2(ends, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return -1;
      }
      fd = ends[0];
      feeder = std::thread([&raster, pipe_piece, in = ends[1]] {
        for (std::size_t done = 0; done < raster.size();) {
          const ssize_t n =
              write(in, raster.data() + done, std::min(pipe_piece, raster.size() - done));
          if (n <= 0) {
            break;
          }
          done += static_cast<std::size_t>(n);
        }
        close(in);
      });
    } else {
      fd = memfd_create("raster", MFD_CLOEXEC);
      if (fd < 0 ||
          write(fd, raster.data(), raster.size()) != static_cast<ssize_t>(raster.size()) ||
          lseek(fd, 0, SEEK_SET) != 0) {
        ADD_FAILURE() << "memfd";
        return -1;
      }
    }
    const char *old = std::getenv("TMPDIR");
    const std::string old_tmpdir = old ? old : "";
    setenv("TMPDIR", tmpdir.c_str(), 1);

    int status = -1;
    *err = druvtest::CaptureStderr(
        [&] { *out = druvtest::CaptureStdout([&] { status = RunJob(pdev_, fd); }); });
    // A job that stopped reading early must not leave the feeder blocked.
    close(fd);
    if (feeder.joinable()) {
      feeder.join();
    }

    if (old) {
      setenv("TMPDIR", old_tmpdir.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    pdev_->dm = saved;
    return status;
  }

 private:
  PDEV *pdev_ = nullptr;
};

TEST(ReliabilityCut, StreamCutAtEveryByteEndsAsStated) {
  InProcessJob job;
  ASSERT_TRUE(job.ok());
  const RawPage page = GreyPage(24, 3);
  const std::string raster = RawRaster({page, page});
  const std::size_t header = 4 + sizeof(cups_page_header2_t);
  const std::size_t first_end = header + page.data.size();
  const std::size_t second_rows = first_end + sizeof(cups_page_header2_t);
  ASSERT_EQ(raster.size(), second_rows + page.data.size());

  TempDir tmpdir;
  for (std::size_t cut = 0; cut <= raster.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string out, err;
    const int status = job.Run(raster.substr(0, cut), tmpdir.path(), &out, &err);
    ExpectOutcome(status, out, err, CutOutcome(cut, header, first_end, second_rows, raster.size()));
    ASSERT_EQ(tmpdir.entries(), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) {
      break;  // one offset tells the story; thousands of copies do not
    }
  }
}

// Cut through a pipe, where the reader takes the raster in large reads:
// each cut on either side of a boundary, and of the reader's 64 KiB buffer,
// ends as the same cut of a file does, with the same bytes out.
TEST(ReliabilityCut, StreamCutInAPipeEndsAsFromAFile) {
  InProcessJob job;
  ASSERT_TRUE(job.ok());
  const RawPage page = GreyPage(400, 100);
  const std::string raster = RawRaster({page, page});
  const std::size_t header = 4 + sizeof(cups_page_header2_t);
  const std::size_t first_end = header + page.data.size();
  const std::size_t second_rows = first_end + sizeof(cups_page_header2_t);
  ASSERT_GT(raster.size(), std::size_t{65537});
  TempDir tmpdir;
  for (std::size_t boundary :
       {std::size_t{1}, std::size_t{4}, header, first_end, second_rows, std::size_t{65536},
        std::size_t{65536} + 400, raster.size() - 1, raster.size()}) {
    for (std::size_t cut : {boundary - 1, boundary, boundary + 1}) {
      if (cut > raster.size()) {
        continue;
      }
      SCOPED_TRACE("cut at " + std::to_string(cut));
      const std::string stream = raster.substr(0, cut);
      std::string file_out, file_err, pipe_out, pipe_err;
      const int file_status = job.Run(stream, tmpdir.path(), &file_out, &file_err);
      const int pipe_status = job.Run(stream, tmpdir.path(), &pipe_out, &pipe_err, 1000);
      ExpectOutcome(pipe_status, pipe_out, pipe_err,
                    CutOutcome(cut, header, first_end, second_rows, raster.size()));
      EXPECT_EQ(pipe_status, file_status);
      EXPECT_EQ(pipe_err, file_err);
      EXPECT_TRUE(pipe_out == file_out);
      ASSERT_EQ(tmpdir.entries(), std::vector<std::string>{});
    }
  }
}

// A compressed stream has no fixed row offsets: whatever the cut, a failed
// job writes nothing and a finished one is whole.
TEST(ReliabilityCut, CompressedStreamCutAtEveryByteNeverWritesHalfAJob) {
  InProcessJob job;
  ASSERT_TRUE(job.ok());
  const std::string raster = Raster(Pages(2, 40, 6, 8), CUPS_RASTER_WRITE_COMPRESSED);
  TempDir tmpdir;
  for (std::size_t cut = 0; cut <= raster.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    std::string out, err;
    const int status = job.Run(raster.substr(0, cut), tmpdir.path(), &out, &err);
    ExpectCleanLog(err);
    if (status != 0) {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(out.size(), 0u);
    } else {
      EXPECT_GE(ExpectWholeJob(out).labels.size(), 1u);
    }
    if (cut == raster.size()) {
      EXPECT_EQ(status, 0);
      EXPECT_EQ(druvstream::Inspect(out).labels.size(), 2u);
    }
    ASSERT_EQ(tmpdir.entries(), std::vector<std::string>{});
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
}

// The real binary at a sample of the cuts, on each side of every boundary.
TEST_F(Reliability, BinaryOnCutStreamsEndsAsStated) {
  const RawPage page = GreyPage(24, 3);
  const std::string raster = RawRaster({page, page});
  const std::size_t header = 4 + sizeof(cups_page_header2_t);
  const std::size_t first_end = header + page.data.size();
  const std::size_t second_rows = first_end + sizeof(cups_page_header2_t);
  const std::string queue = ModelQueue();
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{900},
                          header - 1, header, header + 30, first_end - 1, first_end, first_end + 1,
                          second_rows - 1, second_rows, raster.size() - 1, raster.size()}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    RunAndCheck(queue, "ColorOption=Halftone", raster.substr(0, cut),
                CutOutcome(cut, header, first_end, second_rows, raster.size()));
  }
}

// ---- Rasters of the wrong depth ------------------------------------------------

// The PPD pairs each conversion with a depth; a raster of another depth
// would print garbled, so the job ends with one line naming both, and
// nothing is sent, also when only a later page is wrong.
TEST_F(Reliability, RasterOfTheWrongDepthIsRefusedWithOneLine) {
  struct Case {
    const char *choice;
    std::vector<unsigned> bits;  // per page
    unsigned wrong;
    unsigned wanted;
  };
  const Case cases[] = {
      {"None", {1}, 1, 8},   {"Halftone", {1}, 1, 8},       {"Mono", {8}, 8, 1},
      {"None", {16}, 16, 8}, {"Halftone", {8, 8, 1}, 1, 8}, {"Mono", {1, 8}, 8, 1},
  };
  const std::string queue = ModelQueue();
  for (const Case &c : cases) {
    std::vector<RasterPage> pages;
    for (unsigned bits : c.bits) {
      pages.push_back(Pages(1, 101, 13, bits)[0]);
    }
    SCOPED_TRACE(std::string(c.choice) + ", " + std::to_string(pages.size()) + " pages");
    TempDir tmpdir;
    RunResult r = druvtest::Run({DRUV_FILTER_BINARY, "42", "tester", "reliability", "1",
                                 std::string("ColorOption=") + c.choice},
                                Env(queue, tmpdir), Raster(pages));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out.size(), 0u);
    EXPECT_EQ(r.err, "ERROR: Page depth " + std::to_string(c.wrong) +
                         " does not fit ColorOption \"" + c.choice + "\", which takes " +
                         std::to_string(c.wanted) + (c.wanted == 1 ? " bit" : " bits") +
                         " per pixel\n");
    EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});
  }
}

// The five bad values of the report, on every shipped PPD through the
// filter itself: each gives one WARNING line and the job prints as before;
// the PPDs' own defaults give none.
TEST_F(Reliability, BadValuesOnTheShippedPpdsGiveOneWarningEach) {
  const char *const values[] = {"",
                                "Darkness=99",
                                "PostAction=Explode",
                                "PrintSpeed=45",
                                "MarkHeight=abc",
                                "MarkHeight=5000"};
  const std::string raster = Raster(Pages(1, 203, 100, 1));
  for (const char *model : {"druv2203", "druv2300", "druv4203", "druv4300"}) {
    const std::string queue = std::string("shipped-") + model;
    ASSERT_EQ(scheduler_->AddQueue(queue, kPpdDir + "/" + model + ".ppd"), "");
    for (const std::string value : values) {
      SCOPED_TRACE(queue + " " + value);
      TempDir tmpdir;
      RunResult r = druvtest::Run({DRUV_FILTER_BINARY, "42", "tester", "reliability", "1", value},
                                  Env(queue, tmpdir), raster);
      EXPECT_EQ(r.status, 0) << r.err;
      ExpectWholeJob(r.out);
      ExpectCleanLog(r.err);
      std::vector<std::string> warnings;
      std::istringstream lines(r.err);
      for (std::string line; std::getline(lines, line);) {
        if (line.rfind("PAGE: ", 0) != 0) {
          warnings.push_back(line);
        }
      }
      if (value.empty()) {
        EXPECT_EQ(warnings, std::vector<std::string>{});
        continue;
      }
      const std::size_t equals = value.find('=');
      const std::string named =
          "WARNING: " + value.substr(0, equals) + " \"" + value.substr(equals + 1) + "\" ";
      ASSERT_EQ(warnings.size(), 1u) << r.err;
      EXPECT_EQ(warnings[0].rfind(named, 0), 0u) << warnings[0];
    }
  }
}

// ---- Hostile PPDs and options ---------------------------------------------------

// A PPD value may run over many lines; each line stays within what lpadmin
// accepts.
std::string MultiLine(const std::string &text, std::size_t width = 200) {
  std::string lines;
  for (std::size_t i = 0; i < text.size(); i += width) {
    lines += (i ? "\n" : "") + text.substr(i, width);
  }
  return lines;
}

std::string Saved(const std::string &specifier, const std::string &value) {
  return "*MivoAttrData " + specifier + ": \"" + value + "\"\n";
}

std::string Pieces(const std::string &keyword, int count, const std::string &piece) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += Saved(keyword + std::to_string(i), keyword + "=" + piece);
  }
  return lines;
}

TEST_F(Reliability, HostilePpdsNeitherStopTheJobNorForgeLogLines) {
  struct Case {
    const char *name;
    std::string extra;  // appended through lpadmin
    std::string as_is;  // or put in place of the queue's PPD afterwards
    Expected expected = {0, Output::kLabels, 1, ""};
  };
  const Case cases[] = {
      {"a value of 20000 characters",
       Saved("Options", MultiLine("Darkness=" + std::string(20000, '7'))), ""},
      // libcups refuses a line of more than 255 characters: the PPD does not
      // open, and the start-up fails as it does for any such PPD.
      {"a value of 100000 characters on one line",
       "",
       Saved("Options", "StartJob=" + std::string(100000, 'Q')),
       {1, Output::kNone, 0, "ERROR: ERROR in InitCupsOptions"}},
      {"a value holding a PPD: line",
       Saved("Options", "LenStartJob=99999\nPPD: *cupsFilter: \"evil\"") +
           Saved("Options", "Darkness=5\nPPD: *DefaultDarkness: 4"),
       ""},
      {"a name holding a PPD: line", Saved("Options", "Dark\nPPD: " + std::string(100, 'Q') + "=3"),
       ""},
      {"pieces 0, 1 and 3",
       Saved("StartJob0", "StartJob=QUJD") + Saved("StartJob1", "StartJob=REVG") +
           Saved("StartJob3", "StartJob=SEla"),
       ""},
      {"piece 1 before piece 0",
       Saved("StartLabel1", "StartLabel=REVG") + Saved("StartLabel0", "StartLabel=QUJD"), ""},
      {"pieces without =",
       Saved("EndJob0", "EndJob") + Saved("EndJob1", "EndJob=QUJD") + Saved("EndJob2", "QUJD"), ""},
      {"a chain of 130 pieces, over 8191 characters", Pieces("EndLabel", 130, std::string(68, 'Q')),
       ""},
      {"pieces of 3000 characters each",
       Saved("OriStartJob0", MultiLine("OriStartJob=" + std::string(3000, 'Q'))) +
           Saved("OriStartJob1", MultiLine("OriStartJob=" + std::string(3000, 'Q'))),
       ""},
      {"a piece number beyond int",
       Saved("StartJob0", "StartJob=QUJD") + Saved("StartJob99999999999999999999", "StartJob=REVG"),
       ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string queue = HostileQueue(c.extra, c.as_is);
    RunAndCheck(queue, "", Raster(Pages(1, 64, 16, 1)), c.expected);
  }
}

// 85 command lines of 12 bytes in Base64: a user block that is whole lines.
std::string CommandText() {
  std::string text;
  for (int i = 0; i < 85; ++i) {
    text += "U09VTkQgMiwxMA0K";  // "SOUND 2,10\r\n"
  }
  return text;
}

TEST_F(Reliability, HostileOptionsNeitherStopTheJobNorForgeLogLines) {
  struct Case {
    const char *name;
    std::string options;
    std::string copies = "1";
  };
  // One program argument holds at most 128 KiB, so each case has one big
  // value.
  const std::string big(100 * 1024, '7');
  const Case cases[] = {
      {"a block length holding a PPD: line", "LenStartJob='99999\nPPD: *cupsFilter: \"evil\"'"},
      {"escape sequences and line ends in values",
       "Darkness=\x1b]0;x\x07 PrintSpeed='\r\nERROR: forged' MarkHeight='1\n\n'"},
      {"control characters in a name", "'\x01\x02\nPPD: x'=3 Darkness=4"},
      // Decodes to far more than a block holds; the lines that fit are sent.
      {"a command text of 100 KB",
       "StartJob=" + CommandText() + std::string(100 * 1024, 'Q') + " LenStartJob=1020"},
      {"a length of 100 KB", "MarkHeight=" + big},
      {"a negative number of 100 KB", "Interval=-" + big},
      {"a choice of 100 KB", "Darkness=" + big},
      {"an unknown option of 100 KB", "Unknown=" + big},
      {"an option name of 100 KB", big + "=1"},
      {"a copies argument of 100 KB", "", big},
      {"a copies argument with a line end", "", "2\nPPD: x"},
  };
  // A queue that takes printer commands from jobs, so that the job's blocks
  // are decoded and sent.
  const std::string queue = HostileQueue("*DRUVJobCommands: True\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RunAndCheck(queue, c.options, Raster(Pages(1, 64, 16, 1)), {0, Output::kLabels, 1, ""},
                c.copies);
  }
}

// ---- Cancellation ------------------------------------------------------------------

// A filter ended by SIGTERM ended in time, with status 0 and a clean log,
// and left no spool.
void ExpectEndedCleanly(int status, const std::string &err, const TempDir &tmpdir) {
  ASSERT_NE(status, -1) << "the filter did not end after SIGTERM";
  EXPECT_EQ(status, 0) << err;
  ExpectCleanLog(err);
  EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});
}

// SIGTERM while the raster is still coming: the spooling stops at the next
// row, the spool goes and the filter ends with status 0, having written
// nothing.  The raster keeps coming slowly, as from a filter before ours
// that has not ended yet: a filter that ignored the signal would read it all
// and print the job.
TEST_F(Reliability, CancelWhileSpoolingRemovesTheSpoolAndWritesNothing) {
  const std::string raster = Raster(Pages(3, 800, 2000, 8));
  const std::intmax_t page_bitmap = 100 * 2000;
  TempDir tmpdir;
  Child child(FilterRun(ModelQueue(), tmpdir, "ColorOption=Halftone"));

  std::string out;
  std::thread reader([&] { out = child.ReadRest(); });
  std::atomic<bool> cancelled{false};
  std::thread feeder([&] {
    std::size_t done = 0;
    while (done < raster.size()) {
      // Quickly up to the middle of the second page, slowly afterwards.
      const std::size_t chunk = cancelled || done > raster.size() / 2 ? 4096 : 65536;
      const ssize_t n =
          write(child.in(), raster.data() + done, std::min(chunk, raster.size() - done));
      if (n <= 0) {
        break;
      }
      done += static_cast<std::size_t>(n);
      if (done > raster.size() / 2) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    child.CloseIn();
  });

  // The spool holds the first page: the handler is in place.
  const bool started = child.WaitForOpenFileIn(tmpdir.path(), page_bitmap);
  EXPECT_TRUE(started) << child.err();
  child.Signal(started ? SIGTERM : SIGKILL);
  cancelled = true;

  const int status = child.Wait(60);
  if (status == -1) {
    child.Signal(SIGKILL);
    child.Wait(60);
  }
  feeder.join();
  reader.join();
  ASSERT_TRUE(started);
  ASSERT_NO_FATAL_FAILURE(ExpectEndedCleanly(status, child.err(), tmpdir));
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(child.err().find("Raster Data Error"), std::string::npos) << child.err();
}

// SIGTERM while the filter before ours has stalled with its pipe still open
// (the filter may not wait for it to end or write again): it ends at once,
// quietly, with nothing sent and no spool.
TEST_F(Reliability, CancelEndsAtOnceWhenTheRasterStopsComing) {
  const std::string raster = Raster(Pages(3, 800, 2000, 8));
  const std::intmax_t page_bitmap = 100 * 2000;
  TempDir tmpdir;
  Child child(FilterRun(ModelQueue(), tmpdir, "ColorOption=Halftone"));
  std::string out;
  std::thread reader([&] { out = child.ReadRest(); });
  // The first page and a half, then nothing more.
  const std::size_t part = raster.size() / 2;
  for (std::size_t done = 0; done < part;) {
    const ssize_t n = write(child.in(), raster.data() + done, part - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
  child.WaitForOpenFileIn(tmpdir.path(), page_bitmap);
  child.Signal(SIGTERM);

  // A generous bound: a filter that waits for more raster never ends.
  const int status = child.Wait(20);
  child.CloseIn();
  if (status == -1) {
    child.Wait(60);
  }
  reader.join();
  ASSERT_NO_FATAL_FAILURE(ExpectEndedCleanly(status, child.err(), tmpdir));
  EXPECT_EQ(out.size(), 0u);
  EXPECT_EQ(child.err().find("ERROR"), std::string::npos) << child.err();
}

// SIGTERM while the job goes out to a backend that reads slowly: the label
// being written is finished, so the printer gets every byte its BITMAP line
// announced, and no further label follows.
TEST_F(Reliability, CancelWhileWritingEndsOnACommandBoundary) {
  TempDir work;
  const std::string file = work.file("job.ras");
  // Each label's bitmap is many times what a pipe holds.
  druvtest::WriteFile(file, Raster(Pages(5, 832, 4000, 1)));
  TempDir tmpdir;
  Child child(FilterRun(ModelQueue(), tmpdir, "ColorOption=Mono", file));
  child.CloseIn();

  std::string out;
  char buf[1000];
  while (out.size() < sizeof buf) {
    const ssize_t n = read(child.out(), buf, sizeof buf - out.size());
    ASSERT_GT(n, 0) << child.err();
    out.append(buf, static_cast<std::size_t>(n));
  }
  child.Signal(SIGTERM);
  out += child.ReadRest();

  const int status = child.Wait(60);
  ASSERT_NO_FATAL_FAILURE(ExpectEndedCleanly(status, child.err(), tmpdir));
  const druvstream::Job job = ExpectWholeJob(out);
  EXPECT_GE(job.labels.size(), 1u);
  EXPECT_LT(job.labels.size(), 5u);
}

// SIGTERM while the backend has stopped reading, its pipe full: the filter
// may not wait for it.  It ends at once, quietly, with status 0 and no
// spool, having sent only whole commands up to the stall.
TEST_F(Reliability, CancelEndsAtOnceWhenTheBackendStopsReading) {
  TempDir work;
  const std::string file = work.file("job.ras");
  druvtest::WriteFile(file, Raster(Pages(5, 832, 4000, 1)));  // 2 MB of labels
  TempDir tmpdir;
  Child child(FilterRun(ModelQueue(), tmpdir, "ColorOption=Mono", file));
  child.CloseIn();

  // The backend reads 1 MB, then nothing more; the filter fills the pipe.
  std::size_t got = 0;
  char buf[65536];
  while (got < (1u << 20)) {
    const ssize_t n = read(child.out(), buf, std::min(sizeof buf, (1u << 20) - got));
    ASSERT_GT(n, 0) << child.err();
    got += static_cast<std::size_t>(n);
  }
  pollfd pfd{child.out(), POLLIN, 0};
  ASSERT_EQ(poll(&pfd, 1, 10000), 1) << "the filter stopped writing by itself";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  child.Signal(SIGTERM);

  // A generous bound: a filter blocked on its pipe never ends.
  const int status = child.Wait(20);
  ASSERT_NO_FATAL_FAILURE(ExpectEndedCleanly(status, child.err(), tmpdir));
  EXPECT_EQ(child.err().find("ERROR"), std::string::npos) << child.err();
}

// SIGKILL leaves no chance to clean up: the spool must have lost its name
// already, while the filter spools and while it sends.
TEST_F(Reliability, SigkillWhileSpoolingOrSendingLeavesNoSpool) {
  const std::string raster = Raster(Pages(3, 800, 2000, 8));
  const std::intmax_t page_bitmap = 100 * 2000;
  TempDir work;
  // The job sent must be more than the filter's output pipe holds (it asks
  // for 1 MiB), so that it is still sending when the test looks.
  const std::string file = work.file("job.ras");
  druvtest::WriteFile(file, Raster(Pages(8, 800, 2000, 8)));
  for (bool sending : {false, true}) {
    SCOPED_TRACE(sending ? "sending" : "spooling");
    TempDir tmpdir;
    Child child(FilterRun(ModelQueue(), tmpdir, "ColorOption=Halftone", sending ? file : ""));
    std::thread feeder;
    if (sending) {
      child.CloseIn();
      char buf[1000];
      ASSERT_GT(read(child.out(), buf, sizeof buf), 0) << child.err();
    } else {
      // Two thirds of the raster, and then the stream stays open.
      feeder = std::thread([&] {
        const std::size_t part = raster.size() * 2 / 3;
        for (std::size_t done = 0; done < part;) {
          const ssize_t n = write(child.in(), raster.data() + done, part - done);
          if (n <= 0) {
            break;
          }
          done += static_cast<std::size_t>(n);
        }
      });
      child.WaitForOpenFileIn(tmpdir.path(), page_bitmap);
    }
    bool nameless = false;
    EXPECT_GE(child.OpenFileIn(tmpdir.path(), &nameless), sending ? 0 : page_bitmap);
    EXPECT_TRUE(nameless);
    EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});

    child.Signal(SIGKILL);
    EXPECT_EQ(child.Wait(60), 128 + SIGKILL);
    child.CloseIn();
    if (feeder.joinable()) {
      feeder.join();
    }
    EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});
  }
}

// ---- Amplification -----------------------------------------------------------------

// A compressed raster of repeated rows, written a row at a time so that the
// test never holds a whole page.
std::string RepeatedRowRaster(const cups_page_header2_t &header, unsigned pages,
                              std::uint8_t fill) {
  TempDir dir;
  const std::string path = dir.file("repeated.ras");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE_COMPRESSED);
  const std::vector<std::uint8_t> row(header.cupsBytesPerLine, fill);
  for (unsigned p = 0; p < pages; ++p) {
    cups_page_header2_t h = header;
    EXPECT_TRUE(cupsRasterWriteHeader2(ras, &h));
    for (unsigned r = 0; r < h.cupsHeight; ++r) {
      cupsRasterWritePixels(ras, const_cast<std::uint8_t *>(row.data()), h.cupsBytesPerLine);
    }
  }
  cupsRasterClose(ras);
  close(fd);
  return druvtest::ReadFile(path);
}

// Pages of far more dots than the head takes, while their PageSize claims a
// small label: each becomes a label of the first PageSize choice, as a
// too-large PageSize does, so memory and spool stay small.  Under a spool
// of 16 MB (and, without sanitizers, an address space of 256 MB) pages that
// would spool 100 MB or more each still print.
TEST_F(Reliability, PagesOfTooManyDotsTakeTheFirstLabelSize) {
  struct Case {
    const char *name;
    unsigned width, height;
  };
  const Case cases[] = {
      {"1048575 dots wide", 1048575, 1000},
      {"1000000 rows high", 800, 1000000},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string raster =
        RepeatedRowRaster(MakeHeader(c.width, c.height, 1, 203, 203, 144, 72), 2, 0x55);
    ASSERT_LT(raster.size(), 16u << 20);
    TempDir work;
    const std::string file = work.file("job.ras");
    druvtest::WriteFile(file, raster);
    TempDir tmpdir;
    ChildSetup setup = FilterRun(ModelQueue(), tmpdir, "ColorOption=Mono", file);
    setup.file_size_limit = 16 << 20;
#if !defined(__SANITIZE_ADDRESS__)
    setup.memory_limit = rlim_t{256} << 20;
#endif
    Child child(setup);
    child.CloseIn();
    const std::string out = child.ReadRest();
    const int status = child.Wait(120);
    ASSERT_NE(status, -1) << "the filter did not end";
    const std::string err = child.err();
    ExpectOutcome(status, out, err, {0, Output::kLabels, 2, ""});
    const std::string line = "ERROR: Out PageSize to 812x1218 (pixel)\n";
    EXPECT_EQ(err.find(line), 0u) << err;
    EXPECT_NE(err.find(line, line.size()), std::string::npos) << err;
    for (const druvstream::Label &label : druvstream::Inspect(out).labels) {
      ASSERT_EQ(label.bitmaps.size(), 1u);
      EXPECT_EQ(label.bitmaps[0].width_bytes, 102);
      EXPECT_EQ(label.bitmaps[0].height, 1218);
    }
    EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});
  }
}

// ---- A backend that goes away ------------------------------------------------------

TEST_F(Reliability, BackendClosingEarlyEndsWithOneErrorLine) {
  TempDir work;
  const std::string file = work.file("job.ras");
  druvtest::WriteFile(file, Raster(Pages(3, 832, 4000, 1)));
  // Bytes the backend takes before it closes: none, part of the job setup,
  // part of the first bitmap.
  for (std::size_t taken : {std::size_t{0}, std::size_t{100}, std::size_t{300000}}) {
    SCOPED_TRACE("backend takes " + std::to_string(taken) + " bytes");
    TempDir tmpdir;
    Child child(FilterRun(ModelQueue(), tmpdir, "ColorOption=Mono", file));
    child.CloseIn();
    std::size_t got = 0;
    char buf[4096];
    while (got < taken) {
      const ssize_t n = read(child.out(), buf, std::min(sizeof buf, taken - got));
      ASSERT_GT(n, 0) << child.err();
      got += static_cast<std::size_t>(n);
    }
    child.CloseOut();

    const int status = child.Wait(60);
    ASSERT_NE(status, -1) << "the filter did not end";
    EXPECT_EQ(status, 1) << "128 + 13 is death by SIGPIPE\n" << child.err();
    const std::string err = child.err();
    ExpectCleanLog(err);
    const std::string line = "ERROR: Unable to write to printer: ";
    const std::size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "more than one line:\n" << err;
    EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});
  }
}

// ---- A spool that cannot grow ------------------------------------------------------

// Under a file-size limit the spool write fails with EFBIG, as on a full
// disk with ENOSPC: an IO error, status 1, nothing written, no spool left.
TEST_F(Reliability, SpoolThatCannotGrowFailsWithAnIoError) {
  struct Case {
    const char *name;
    std::vector<RasterPage> pages;
  };
  // The limit leaves room for the PPD copy that the start-up fetches.
  const rlim_t limit = 64 * 1024;
  const Case cases[] = {
      {"one page bitmap larger than the limit", Pages(2, 800, 2000, 8)},
      {"small pages that fill the limit in the write buffer", Pages(40, 256, 96, 8)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const std::string file = work.file("job.ras");
    druvtest::WriteFile(file, Raster(c.pages));
    TempDir tmpdir;
    ChildSetup setup = FilterRun(ModelQueue(), tmpdir, "ColorOption=Halftone", file);
    setup.file_size_limit = limit;
    Child child(setup);
    child.CloseIn();
    const std::string out = child.ReadRest();
    const int status = child.Wait(60);
    ASSERT_NE(status, -1) << "the filter did not end";
    ExpectOutcome(status, out, child.err(),
                  {1, Output::kNone, 0, "ERROR: IO error: File too large"});
    EXPECT_NE(child.err().find("ERROR: Raster Data Error."), std::string::npos) << child.err();
    EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});
  }
}

// ---- Memory checking ---------------------------------------------------------------

// valgrind on a normal job and on a failing one: no leak, no invalid access.
// Not with the sanitizers, which cannot share a process with valgrind.
TEST_F(Reliability, ValgrindFindsNoLeakAndNoInvalidAccess) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "sanitizer build";
#endif
  const std::string valgrind = druve2e::FindProgram("valgrind");
  if (valgrind.empty()) {
    GTEST_SKIP() << "valgrind is not installed";
  }
  RawPage bad = GreyPage();
  bad.header.cupsHeight = 0xFFFFFFFF;
  struct Case {
    const char *name;
    std::string raster;
    int status;
  };
  const Case cases[] = {
      {"normal job", Raster(Pages(2, 203, 100, 8)), 0},
      {"failing job", RawRaster({GreyPage(), bad}), 1},
      {"cut stream", Raster(Pages(2, 203, 100, 8)).substr(0, 5000), 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmpdir;
    RunResult r = druvtest::Run(
        {valgrind, "-q", "--leak-check=full", "--error-exitcode=99", DRUV_FILTER_BINARY, "42",
         "tester", "reliability", "1", "ColorOption=Halftone"},
        Env(ModelQueue(), tmpdir), c.raster);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.find("=="), std::string::npos) << r.err;
    EXPECT_EQ(tmpdir.entries(), std::vector<std::string>{});
  }
}

// ---- Log text ---------------------------------------------------------------------

TEST(ReliabilityLog, OutsideTextHasItsControlCharactersReplaced) {
  EXPECT_EQ(Error_Safe_Text("plain text"), "plain text");
  EXPECT_EQ(Error_Safe_Text("a\nPPD: b\r\tc\x1b[0m\x7f"), "a?PPD: b??c?[0m?");
  EXPECT_EQ(Error_Safe_Text(std::string("zero\0byte", 9)), "zero?byte");
  EXPECT_EQ(Error_Safe_Text("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
  const std::string err = druvtest::CaptureStderr(
      [] { Error_Log(6, "IO error: %s\n", Error_Safe_Text("x\nPPD: y").c_str()); });
  EXPECT_EQ(err, "ERROR: IO error: x?PPD: y\n");
}

// ---- Fuzz regressions --------------------------------------------------------------

// The inputs the fuzzers once failed on, replayed exactly as the fuzz
// targets run them.
TEST(ReliabilityFuzzRegressions, InputsThatOnceFailedNowPass) {
  struct Target {
    const char *dir;
    std::string (*input)(const std::uint8_t *, std::size_t);
  };
  const Target targets[] = {{"raster", druvfuzz::RasterInput},
                            {"ppd", druvfuzz::PpdInput},
                            {"decode", druvfuzz::DecodeInput},
                            {"format", druvfuzz::FormatInput}};
  int replayed = 0;
  for (const Target &target : targets) {
    const std::string dir = std::string(DRUV_SOURCE_DIR) + "/fuzz/regressions/" + target.dir;
    if (!std::filesystem::is_directory(dir)) {
      continue;
    }
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
      SCOPED_TRACE(entry.path().string());
      const std::string bytes = druvtest::ReadFile(entry.path().string());
      std::string problem;
      druvtest::CaptureStderr([&] {
        druvtest::CaptureStdout([&] {
          problem =
              target.input(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
        });
      });
      EXPECT_EQ(problem, "");
      ++replayed;
    }
  }
  EXPECT_GT(replayed, 0);
}

}  // namespace
