// The job loop, the printer output channel and the program entry.
#include "rastertodruv.h"
#include "driver.h"
#include "job.h"
#include "output.h"
#include "spool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "cups_table.h"
#include "druv/debug.h"
#include "test_util.h"

namespace {

using druvtest::CaptureStderr;
using druvtest::CaptureStdout;

// A driver instance bound to the linked libcups and a spool made by hand
// from page bitmaps, as the spooling would leave them.
class JobFixture {
 public:
  JobFixture() {
    pdev_ = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
    pdev_->job = &druv::FilterJobContext();
    druvtest::FillWithLinkedCups(&pdev_->cups);
  }
  ~JobFixture() {
    FreeDocData(&doc_);
    DrvDisable(pdev_);
  }

  DEVMODE &dm() { return pdev_->dm; }
  // Copies of the job, collated or not, at 203 dpi.
  void SetCopies(int copies, int collate) {
    dm().dmCopies = static_cast<std::uint16_t>(copies);
    dm().dmCollate = static_cast<std::uint16_t>(collate);
    dm().dmPrintQuality = dm().dmYResolution = 203;
  }
  // The job the loop works for (the filter's own until then).
  void UseContext(druv::JobContext &context) { pdev_->job = &context; }

  // Adds a page of width x height dots whose bytes are all `fill`, on the
  // job's label or on a size of its own.
  void AddPage(int width, int height, unsigned char fill, druv::PaperSize own = {}) {
    const std::size_t bytes = static_cast<std::size_t>((width + 7) / 8) * height;
    pages_.push_back(
        {width, height, static_cast<std::int64_t>(spool_.size()), bytes, own.width, own.length});
    spool_.append(bytes, static_cast<char>(fill));
  }

  // Writes the spool and runs the job loop; returns the exit status.
  int Run(std::string *out, std::string *err = nullptr) {
    std::string path = dir_.file("spool");
    druvtest::WriteFile(path, spool_);
    std::snprintf(doc_.path, sizeof doc_.path, "%s", path.c_str());
    doc_.fp = std::fopen(path.c_str(), "r");
    doc_.pages = cupsArrayNew(nullptr, nullptr);
    for (PAGEINFO &p : pages_) {
      cupsArrayAdd(doc_.pages, &p);
    }
    dm().dmDocPages = static_cast<std::uint16_t>(pages_.size() + missing_);
    int status = -1;
    std::string e =
        CaptureStderr([&] { *out = CaptureStdout([&] { status = SendJob(pdev_, &doc_); }); });
    // The label accounting lines apart from the rest of the log.
    page_lines_.clear();
    std::string rest;
    for (std::size_t start = 0, end; start < e.size(); start = end + 1) {
      end = std::min(e.find('\n', start), e.size());
      const std::string line = e.substr(start, end - start + 1);
      (line.rfind("PAGE: ", 0) == 0 ? page_lines_ : rest) += line;
    }
    if (err) {
      *err = rest;
    }
    cupsArrayDelete(doc_.pages);
    doc_.pages = nullptr;
    return status;
  }

  std::vector<PAGEINFO> &pages() { return pages_; }
  // The "PAGE: " lines of the last run.
  const std::string &page_lines() const { return page_lines_; }

  // Positions past the page list that the page count still covers.
  void AddMissingPositions(int count) { missing_ += count; }

 private:
  druvtest::TempDir dir_;
  PDEV *pdev_;
  DocData doc_ = {};
  std::vector<PAGEINFO> pages_;
  int missing_ = 0;
  std::string spool_;
  std::string page_lines_;
};

// The labels of a stream: the fill byte of each bitmap and its PRINT line.
struct Label {
  unsigned char fill;
  std::string print;
  bool operator==(const Label &) const = default;
};

std::vector<Label> Labels(const std::string &stream) {
  std::vector<Label> labels;
  std::size_t pos = 0;
  while ((pos = stream.find("BITMAP ", pos)) != std::string::npos) {
    int x, y, w, h, mode;
    std::sscanf(stream.c_str() + pos, "BITMAP %d,%d,%d,%d,%d,", &x, &y, &w, &h, &mode);
    std::size_t data =
        stream.find(
            ',', stream.find(
                     ',', stream.find(',', stream.find(',', stream.find(',', pos) + 1) + 1) + 1) +
                     1) +
        1;
    Label label{static_cast<unsigned char>(stream[data]), {}};
    std::size_t print = stream.find("PRINT ", data + static_cast<std::size_t>(w) * h);
    label.print = stream.substr(print, stream.find("\r\n", print) - print);
    labels.push_back(label);
    pos = data + static_cast<std::size_t>(w) * h;
  }
  return labels;
}

TEST(JobLoop, ExampleJobIsReproducedByteForByte) {
  JobFixture job;
  job.dm() = druvtest::ExampleRecord();
  job.dm().dmFields |= DM_PAPERWIDTH | DM_PAPERLENGTH;
  job.AddPage(400, 240, 0xA5);

  std::string out;
  EXPECT_EQ(job.Run(&out), 0);
  const std::string expected = druvtest::ExampleJob(std::string(50 * 240, '\xA5'));
  EXPECT_EQ(out, expected);
}

// Each write is a system call, and on a pipe a wait besides: the job's
// setup goes out as one write, and each label as its framing before the
// bitmap, the bitmap and its framing after, all before the next label is
// read; a label smaller than a pipe's atomic write goes out whole.  The
// bytes are those of the same job written line by line.
TEST(JobLoop, CommandLinesGoOutInOneWritePerStep) {
  const auto fill = [](JobFixture &job) {
    DEVMODE &dm = job.dm();
    dm.dmCopies = 1;
    dm.dmPrintQuality = dm.dmYResolution = 203;
    dm.dmFields |= DM_CMDSTARTJOB | DM_CMDSTARTLABEL | DM_CMDENDLABEL | DM_CMDENDJOB |
                   DM_NEGATIVEIMAGE | DM_PRINTSPEED;
    dm.dmNegativeImage = 1;
    dm.dmPrintSpeed = 40;
    for (auto [block, length, text] :
         {std::tuple{&DEVMODE::dmCmdStartJob, &DEVMODE::dmCmdStartJobLength, "<SJ>"},
          std::tuple{&DEVMODE::dmCmdStartLabel, &DEVMODE::dmCmdStartLabelLength, "<SL>"},
          std::tuple{&DEVMODE::dmCmdEndLabel, &DEVMODE::dmCmdEndLabelLength, "<EL>"},
          std::tuple{&DEVMODE::dmCmdEndJob, &DEVMODE::dmCmdEndJobLength, "<EJ>"}}) {
      std::memcpy(dm.*block, text, 4);
      dm.*length = 4;
    }
    job.AddPage(400, 240, 0xA5);  // 12000 bytes of bitmap
    job.AddPage(16, 2, 0x5A);
  };
  JobFixture line_by_line;
  fill(line_by_line);
  std::string expected;
  ASSERT_EQ(line_by_line.Run(&expected), 0);

  std::vector<std::string> writes;
  druv::JobContext context;
  context.output.sink =
      PrinterSink{[](void *context, const char *data, size_t length) {
                    static_cast<std::vector<std::string> *>(context)->emplace_back(data, length);
                    return static_cast<ssize_t>(length);
                  },
                  &writes};
  JobFixture job;
  fill(job);
  std::string out;
  job.UseContext(context);
  ASSERT_EQ(job.Run(&out), 0);
  EXPECT_EQ(out, "");
  std::string joined;
  for (const std::string &w : writes) {
    joined += w;
  }
  EXPECT_TRUE(joined == expected);
  ASSERT_EQ(writes.size(), 6u);
  EXPECT_EQ(writes[0].rfind("<SJ>SIZE ", 0), 0u);
  EXPECT_EQ(writes[0].find("CLS"), std::string::npos);
  EXPECT_EQ(writes[1], "CLS\r\n<SL>BITMAP 0,0,50,240,1,");
  EXPECT_TRUE(writes[2] == std::string(12000, '\xA5'));
  EXPECT_EQ(writes[3].rfind("\r\nREVERSE ", 0), 0u);
  EXPECT_NE(writes[3].find("\r\nPRINT 1,1\r\n<EL>"), std::string::npos);
  EXPECT_EQ(writes[4].rfind("CLS\r\n<SL>BITMAP 0,0,2,2,1,ZZZZ\r\nREVERSE ", 0), 0u);
  EXPECT_EQ(writes[4].substr(writes[4].size() - 15), "PRINT 1,1\r\n<EL>");
  EXPECT_EQ(writes[5], "<EJ>");
}

TEST(JobLoop, CopiesAndCollationGiveThePageSequence) {
  struct Case {
    int copies;
    int collate;
    std::vector<Label> labels;
    std::string page_lines;  // one per label sent, with its PRINT count
  };
  const Case cases[] = {
      {3, 0, {{0x11, "PRINT 1,3"}, {0x22, "PRINT 1,3"}}, "PAGE: 1 3\nPAGE: 2 3\n"},
      {3,
       1,
       {{0x11, "PRINT 1,1"},
        {0x22, "PRINT 1,1"},
        {0x11, "PRINT 1,1"},
        {0x22, "PRINT 1,1"},
        {0x11, "PRINT 1,1"},
        {0x22, "PRINT 1,1"}},
       "PAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\nPAGE: 4 1\nPAGE: 5 1\nPAGE: 6 1\n"},
  };
  for (const Case &c : cases) {
    JobFixture job;
    job.SetCopies(c.copies, c.collate);
    job.AddPage(16, 2, 0x11);
    job.AddPage(16, 2, 0x22);
    std::string out;
    EXPECT_EQ(job.Run(&out), 0);
    EXPECT_EQ(Labels(out), c.labels) << "collate " << c.collate;
    EXPECT_EQ(job.page_lines(), c.page_lines) << "collate " << c.collate;
  }
}

// The SIZE lines and labels of a stream in their order: "SIZE ..." as
// written, a label as its fill byte and its REVERSE line, if any.
std::vector<std::string> SizesAndLabels(const std::string &stream) {
  std::vector<std::string> events;
  const std::vector<Label> labels = Labels(stream);
  std::size_t label = 0;
  for (std::size_t pos = 0; pos < stream.size();) {
    const std::size_t size = stream.find("SIZE ", pos);
    const std::size_t cls = stream.find("CLS\r\n", pos);
    if (size == std::string::npos && cls == std::string::npos) {
      break;
    }
    if (size < cls) {
      events.push_back(stream.substr(size, stream.find("\r\n", size) - size));
      pos = size + 1;
      continue;
    }
    const std::size_t print = stream.find("PRINT ", cls);
    const std::size_t reverse = stream.rfind("REVERSE ", print);
    char text[16];
    std::snprintf(text, sizeof text, "%02x", label < labels.size() ? labels[label].fill : 0);
    std::string event = text;
    if (reverse != std::string::npos && reverse > cls) {
      event += " " + stream.substr(reverse, stream.find("\r\n", reverse) - reverse);
    }
    events.push_back(event);
    ++label;
    pos = print + 1;
  }
  return events;
}

TEST(JobLoop, PagesOfTheirOwnSizeGoOutInRunsAfterTheirSizeLine) {
  // Page 2 on a 3 x 2 inch label of its own in a job of 2 x 1 inch labels:
  // its SIZE line before it, the job's again after it, in every pass; the
  // negative image covers each label as it is.
  struct Case {
    int copies;
    int collate;
    std::vector<std::string> events;
    std::string page_lines;
  };
  const std::string job_size = "SIZE 2.000,1.000", own = "SIZE 3.000,2.000";
  const std::string rev_job = "REVERSE 0,0,406,203", rev_own = "REVERSE 0,0,609,406";
  const Case cases[] = {
      {2,
       0,
       {job_size, "11 " + rev_job, own, "22 " + rev_own, job_size, "33 " + rev_job},
       "PAGE: 1 2\nPAGE: 2 2\nPAGE: 3 2\n"},
      {2,
       1,
       {job_size, "11 " + rev_job, own, "22 " + rev_own, job_size, "33 " + rev_job, "11 " + rev_job,
        own, "22 " + rev_own, job_size, "33 " + rev_job},
       "PAGE: 1 1\nPAGE: 2 1\nPAGE: 3 1\nPAGE: 4 1\nPAGE: 5 1\nPAGE: 6 1\n"},
  };
  for (const Case &c : cases) {
    JobFixture job;
    job.SetCopies(c.copies, c.collate);
    job.dm().dmPaperWidth = 144;
    job.dm().dmPaperLength = 72;
    job.dm().dmMetric = 0;
    job.dm().dmFields |= DM_NEGATIVEIMAGE;
    job.dm().dmNegativeImage = 1;
    job.AddPage(16, 2, 0x11);
    job.AddPage(16, 2, 0x22, druv::PaperSize{216, 144});
    job.AddPage(16, 2, 0x33);
    std::string out;
    EXPECT_EQ(job.Run(&out), 0);
    EXPECT_EQ(SizesAndLabels(out), c.events) << "collate " << c.collate;
    EXPECT_EQ(job.page_lines(), c.page_lines) << "collate " << c.collate;
    EXPECT_EQ(job.dm().dmPaperWidth, 144) << "the record keeps the job's size";
  }
}

TEST(JobLoop, BitmapLineRoundsTheWidthUpToWholeBytes) {
  JobFixture job;
  job.AddPage(810, 3, 0);
  job.AddPage(401, 100, 0);
  std::string out;
  job.Run(&out);
  EXPECT_NE(out.find("BITMAP 0,0,102,3,1," + std::string(102 * 3, '\0') + "\r\n"),
            std::string::npos);
  EXPECT_NE(out.find("BITMAP 0,0,51,100,1," + std::string(51 * 100, '\0') + "\r\n"),
            std::string::npos);
}

TEST(JobLoop, EmptyDocumentWritesSetupAndEndAndFails) {
  JobFixture job;
  job.dm().dmCmdEndJobLength = 3;
  std::memcpy(job.dm().dmCmdEndJob, "END", 3);
  job.dm().dmFields |= DM_CMDENDJOB;
  std::string out;
  EXPECT_EQ(job.Run(&out), 1);
  EXPECT_EQ(out.rfind("SIZE ", 0), 0u);
  EXPECT_EQ(out.find("CLS"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 3), "END");
}

TEST(JobLoop, PageThatCannotBeReadBackIsReportedAndFailsTheJob) {
  JobFixture job;
  job.dm().dmCopies = 1;
  job.AddPage(8, 1, 0x11);
  job.AddPage(8, 1, 0x22);
  job.AddPage(8, 1, 0x33);
  job.pages()[1].offset = 1 << 20;  // past the end of the spool: a short read
  std::string out, err;
  EXPECT_EQ(job.Run(&out, &err), 1);
  EXPECT_EQ(Labels(out), (std::vector<Label>{{0x11, "PRINT 1,1"}, {0x33, "PRINT 1,1"}}));
  EXPECT_EQ(err, "ERROR: Page 2 cannot be read back from the spool\n");
  // Only labels that went out are counted.
  EXPECT_EQ(job.page_lines(), "PAGE: 1 1\nPAGE: 2 1\n");
}

// A printer application hands each job's log to a sink of its own: the
// label accounting reaches it like any other line, and a label the sink
// could not take is not counted.
TEST(JobLoop, LabelAccountingGoesToTheJobsLogSinkAndStopsWithTheSink) {
  struct Log {
    std::vector<std::pair<int, std::string>> lines;
  } log;
  auto to_log = [](void *context, int level, const char *message) {
    static_cast<Log *>(context)->lines.emplace_back(level, message);
  };
  struct Sink {
    std::size_t room;  // bytes the sink takes before it fails
    std::string got;
  } sink{0, {}};
  auto write = [](void *context, const char *data, size_t length) -> ssize_t {
    auto *s = static_cast<Sink *>(context);
    if (length > s->room) {
      errno = EIO;
      return -1;
    }
    s->room -= length;
    s->got.append(data, length);
    return static_cast<ssize_t>(length);
  };

  auto make_job = [](JobFixture &job) {
    job.dm().dmCopies = 2;
    job.AddPage(16, 2, 0x11);
    job.AddPage(16, 2, 0x22);
  };
  std::string whole;
  {
    JobFixture reference;
    make_job(reference);
    ASSERT_EQ(reference.Run(&whole), 0);
  }
  // Room for the setup and the first label, and part of the second.
  sink.room = whole.find("CLS", whole.find("PRINT ")) + 10;

  JobFixture job;
  make_job(job);

  druv::JobContext context;
  context.output.sink = PrinterSink{write, &sink};
  context.log = JobLog{to_log, &log};
  job.UseContext(context);
  std::string out;
  const int status = job.Run(&out);
  EXPECT_EQ(out, "");
  EXPECT_EQ(status, 1);
  EXPECT_EQ(sink.got, whole.substr(0, sink.got.size()));
  ASSERT_FALSE(log.lines.empty());
  EXPECT_EQ(log.lines[0], (std::pair<int, std::string>{kLogPage, "PAGE: 1 2"}));
  for (std::size_t i = 1; i < log.lines.size(); ++i) {
    EXPECT_EQ(log.lines[i].second.rfind("PAGE:", 0), std::string::npos) << log.lines[i].second;
  }
}

TEST(JobLoop, MissingPageRecordIsReportedInEveryCollatedPass) {
  JobFixture job;
  job.dm().dmCopies = 2;
  job.dm().dmCollate = 1;
  job.AddPage(8, 1, 0x11);
  job.AddPage(8, 1, 0x22);
  job.AddMissingPositions(1);  // three pages counted, two in the list
  std::string out, err;
  EXPECT_EQ(job.Run(&out, &err), 1);
  EXPECT_EQ(
      Labels(out),
      (std::vector<Label>{
          {0x11, "PRINT 1,1"}, {0x22, "PRINT 1,1"}, {0x11, "PRINT 1,1"}, {0x22, "PRINT 1,1"}}));
  EXPECT_EQ(err,
            "ERROR: Page 3 is missing from the spool\n"
            "ERROR: Page 3 is missing from the spool\n");
}

// ---- Driver instance -----------------------------------------------------

// Starts a driver instance for the queue `printer` on a scheduler that is
// not there, and exits 0 when none comes up.
[[noreturn]] void EnableAndExit(const char *printer, const std::string &no_server) {
  setenv("PRINTER", printer, 1);
  setenv("CUPS_SERVER", no_server.c_str(), 1);
  char program[] = "rastertodruv", job[] = "1", user[] = "user", title[] = "title", copies[] = "1",
       options[] = "";
  char *argv[] = {program, job, user, title, copies, options, nullptr};
  _exit(DrvEnable(druv::FilterJobContext(), argv) ? 2 : 0);
}

TEST(DriverInstanceDeathTest, EmptyPrinterNameIsAcceptedAndItsQueueLookedFor) {
  // Runs in a child: the environment and the bound library stay its own.
  druvtest::TempDir dir;
  EXPECT_EXIT(
      EnableAndExit("", dir.file("no-such-socket")), ::testing::ExitedWithCode(0),
      "^ERROR: Cannot fetch the PPD of queue \"\": [^\n]*\nERROR: ERROR in InitCupsOptions\n$");
}

TEST(DriverInstance, DisableAcceptsNullAndAnInstanceWithoutBinding) {
  DrvDisable(nullptr);
  // A PPD and an option list with no table entries to release them: they
  // must be left alone, not released through a null entry.
  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
  pdev->job = &druv::FilterJobContext();
  static int not_a_ppd, not_options;
  pdev->ppd = reinterpret_cast<ppd_file_t *>(&not_a_ppd);
  pdev->options = reinterpret_cast<cups_option_t *>(&not_options);
  pdev->num_options = 1;
  pdev->printer = strdup("labels");
  DrvDisable(pdev);  // the sanitizer build sees a leak or a wild call
}

// ---- Printer output channel ----------------------------------------------

TEST(PrinterChannel, FormattedLinesAreWrittenWhole) {
  for (std::size_t length : {0, 1, 127, 128, 129, 600, 70000}) {
    const std::string text(length, 'x');
    std::string out = CaptureStdout([&] { printer_printf(FilterJob(), "%s", text.c_str()); });
    EXPECT_EQ(out, text) << length;
  }
  EXPECT_EQ(CaptureStdout([] { printer_printf(FilterJob(), "\r\n"); }), "\r\n");
  EXPECT_EQ(CaptureStdout([] { printer_puts(FilterJob(), "CLS\r\n"); }), "CLS\r\n");
}

TEST(PrinterChannel, ZeroBytesPassUnchanged) {
  const char data[] = {'A', '\0', 'B', '\0', '\0'};
  EXPECT_EQ(CaptureStdout([&] { printer_write(FilterJob(), data, sizeof data); }),
            std::string(data, sizeof data));
}

std::string Pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  }
  return bytes;
}

// Runs a write of `data` to a pipe on descriptor 1 drained slowly by a
// thread, and returns what the reader got.
std::string WriteThroughSlowPipe(const std::string &data, bool nonblocking) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  if (nonblocking) {
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  }
  int saved = dup(1);
  dup2(fds[1], 1);
  close(fds[1]);
  std::string got;
  std::thread reader([&] {
    char buf[3000];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) != 0) {
      if (n > 0) {
        got.append(buf, static_cast<std::size_t>(n));
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
    }
  });
  ssize_t written = printer_write(FilterJob(), data.data(), data.size());
  dup2(saved, 1);
  close(saved);
  reader.join();
  close(fds[0]);
  EXPECT_EQ(written, static_cast<ssize_t>(data.size()));
  return got;
}

TEST(PrinterChannel, ShortWritesOnANonBlockingPipeDeliverEveryByte) {
  const std::string data = Pattern(1 << 20);
  EXPECT_TRUE(WriteThroughSlowPipe(data, true) == data);
}

void OnAlarm(int) {}

TEST(PrinterChannel, InterruptedWritesDeliverEveryByte) {
  // A signal handler without SA_RESTART makes a blocked write return early.
  struct sigaction sa = {}, old = {};
  sa.sa_handler = OnAlarm;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGALRM, &sa, &old);
  itimerval timer = {{0, 200}, {0, 200}};
  setitimer(ITIMER_REAL, &timer, nullptr);
  const std::string data = Pattern(1 << 20);
  std::string got = WriteThroughSlowPipe(data, false);
  itimerval off = {};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &old, nullptr);
  EXPECT_TRUE(got == data);
}

TEST(PrinterChannelDeathTest, ClosedBackendFailsOnceWithAnErrorLine) {
  // The failure is sticky for the process, so it runs in a child of its own.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) {
          _exit(3);
        }
        close(fds[0]);
        dup2(fds[1], 1);
        printer_puts(FilterJob(), "CLS\r\n");
        printer_puts(FilterJob(), "PRINT 1,1\r\n");
        _exit(PrinterFailed(FilterJob()) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "^ERROR: Unable to write to printer: Broken pipe\n$");
}

// A cancel that reaches no blocked write: SIGTERM landing just before the
// write begins (here the flag is set from another thread, which no signal
// announces).  The write to a pipe nobody reads must still end, quietly.
TEST(PrinterChannelDeathTest, CancelBeforeABlockingWriteStillEndsIt) {
  EXPECT_EXIT(
      {
        alarm(30);  // a write that never ends fails the test instead of hanging it
        int fds[2];
        if (pipe(fds) != 0) {
          _exit(3);
        }
        dup2(fds[1], 1);
        std::thread canceller([] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          FilterJob().cancelled.store(true);
        });
        const std::string data(1 << 20, 'x');
        const ssize_t written = printer_write(FilterJob(), data.data(), data.size());
        canceller.join();
        _exit(written == -1 && PrinterFailed(FilterJob()) ? 0 : 2);
      },
      ::testing::ExitedWithCode(0), "^$");
}

// ---- Program entry -------------------------------------------------------

TEST(Entry, WrongArgumentCountPrintsUsage) {
  for (int count : {1, 5, 8}) {
    std::vector<std::string> argv{DRUV_FILTER_BINARY};
    for (int i = 1; i < count; ++i) {
      argv.push_back("1");
    }
    druvtest::RunResult r = druvtest::Run(argv);
    EXPECT_EQ(r.status, 1) << count;
    EXPECT_EQ(r.out, "") << count;
    EXPECT_EQ(r.err, "ERROR: rastertodruv job-id user title copies options [file]\n") << count;
  }
}

// Seconds that fn takes.
double Elapsed(const std::function<void()> &fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST(Entry, MissingRasterFileIsReportedLikePerror) {
  druvtest::RunResult r;
  const double seconds = Elapsed([&] {
    r = druvtest::Run({DRUV_FILTER_BINARY, "1", "user", "title", "1", "", "/nonexistent/raster"});
  });
  EXPECT_GE(seconds, 1.0);  // the pause before the exit
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "ERROR: Unable to open raster file - : No such file or directory\n");
}

TEST(Entry, StartUpFailuresAreLoggedAndEndTheJob) {
  druvtest::TempDir dir;
  // A scheduler that is not there, so no system queue is ever asked.
  const std::string no_server = dir.file("no-such-socket");
  struct Case {
    std::map<std::string, std::string> env;
    std::string err;
  };
  const Case cases[] = {
      {{{"PRINTER", ""}, {"CUPS_SERVER", no_server}}, "ERROR: no printer name\n"},
      {{{"PRINTER", "nosuchqueue"}, {"CUPS_SERVER", no_server}},
       "ERROR: Cannot fetch the PPD of queue \"nosuchqueue\": the scheduler has none for it or "
       "cannot be reached\nERROR: ERROR in InitCupsOptions\n"},
  };
  for (const Case &c : cases) {
    druvtest::RunResult r;
    const double seconds = Elapsed([&] {
      r = druvtest::Run({DRUV_FILTER_BINARY, "1", "user", "title", "1", ""}, c.env, "");
    });
    EXPECT_GE(seconds, 1.0) << c.err;  // the pause before the exit
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
