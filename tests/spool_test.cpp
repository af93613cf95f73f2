// Raster spooling and the bitmap conversions.
#include "spool.h"
#include "convert.h"
#include "driver.h"
#include "job.h"
#include "output.h"
#include "rastertodruv.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cups_table.h"
#include "raster_writer.h"
#include "test_util.h"

namespace {

using druvtest::MakeHeader;
using druvtest::MakePage;
using druvtest::RasterPage;

// A custom page size up to 300 x 900 points; its "Custom" choice comes
// first among the "PageSize" choices.
std::string MaxCustomSize(int width, int height) {
  const std::string w = std::to_string(width), h = std::to_string(height);
  return "*MaxMediaWidth: \"" + w + "\"\n*MaxMediaHeight: \"" + h +
         "\"\n*HWMargins: 0 0 0 0\n"
         "*CustomPageSize True: \"pop pop pop <</PageSize[5 -2 roll]>>setpagedevice\"\n"
         "*ParamCustomPageSize Width: 1 points 36 " +
         w +
         "\n"
         "*ParamCustomPageSize Height: 2 points 36 " +
         h +
         "\n"
         "*ParamCustomPageSize WidthOffset: 3 points 0 0\n"
         "*ParamCustomPageSize HeightOffset: 4 points 0 0\n"
         "*ParamCustomPageSize Orientation: 5 int 0 0\n";
}
const std::string kMax300x900 = MaxCustomSize(300, 900);

struct Spooled {
  int status = -1;
  DEVMODE dm = {};
  std::vector<PAGEINFO> pages;
  std::string spool;
  std::string err;
  std::vector<std::string> tmp_left;        // files left in TMPDIR after FreeDocData
  bool named_after_spooling = true;         // the DocData still names a spool file
  std::vector<std::string> tmp_while_open;  // TMPDIR while the spool is open
  // From a cancel during a stalled pipe to ParseDocData's return.
  std::chrono::steady_clock::duration cancel_answered_in{};
};

// How a raster reaches ParseDocData through a pipe: in pieces of `piece`
// bytes, a pause after each; up to `stall_at` bytes, where the writer stops
// with its end still open until the job is cancelled.
struct PipeFeed {
  std::size_t piece;
  bool nonblocking = false;
  std::chrono::microseconds pause{0};
  std::size_t stall_at = SIZE_MAX;
};

// Writes the raster to a pipe as `feed` says, for ParseDocData on the other
// end, and closes the pipe.  On a stall it waits instead until the reader has
// taken every byte, cancels `job` and notes the time, leaving the pipe open.
void FeedPipe(int fd, int read_end, const std::string &raster, const PipeFeed &feed,
              PrinterJob *job, std::chrono::steady_clock::time_point *cancelled_at) {
  const std::size_t end = std::min(raster.size(), feed.stall_at);
  for (std::size_t done = 0; done < end;) {
    const std::size_t piece = std::min(feed.piece, end - done);
    const ssize_t n = write(fd, raster.data() + done, piece);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      return;
    }
    done += static_cast<std::size_t>(n);
    std::this_thread::sleep_for(feed.pause);
  }
  if (end == raster.size()) {
    close(fd);
  } else {
    int unread = 1;
    while (ioctl(read_end, FIONREAD, &unread) == 0 && unread > 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The reader is now waiting for data that does not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *cancelled_at = std::chrono::steady_clock::now();
    job->cancelled.store(true);
  }
}

// ParseDocData on a pipe that `feed` fills, its status, log and the time it
// took to answer a cancel into *result.
void SpoolFromPipe(PDEV *pdev, const std::string &raster, const PipeFeed &feed, PrinterJob *job,
                   DocData *doc, Spooled *result) {
  signal(SIGPIPE, SIG_IGN);
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  if (feed.nonblocking) {
    fcntl(ends[0], F_SETFL, O_NONBLOCK);
  }
  std::chrono::steady_clock::time_point cancelled_at;
  std::thread writer([&] { FeedPipe(ends[1], ends[0], raster, feed, job, &cancelled_at); });
  result->err = druvtest::CaptureStderr([&] { result->status = ParseDocData(pdev, ends[0], doc); });
  const auto returned = std::chrono::steady_clock::now();
  // A job that stopped reading early must not leave the writer blocked.
  close(ends[0]);
  writer.join();
  if (job->cancelled.load()) {
    result->cancel_answered_in = returned - cancelled_at;
    close(ends[1]);
  }
}

// Spools a raster stream through ParseDocData with a PPD made from the given
// sizes and extra lines, then releases the spool as the job loop does.  The
// raster comes from a file, or through a pipe as `feed` says.
Spooled Spool(const std::string &raster, unsigned color_option,
              const std::vector<std::string> &sizes = {"w288h432 288 432"},
              const std::string &extra = kMax300x900, DEVMODE *preset = nullptr,
              void (*edit_ppd)(ppd_file_t *) = nullptr, const PipeFeed *feed = nullptr) {
  druvtest::TempDir dir;
  druvtest::TempDir tmp;
  const std::string ppd_path = dir.file("test.ppd");
  druvtest::WriteFile(ppd_path, druvtest::MinimalPpd(sizes, extra));
  const std::string raster_path = dir.file("job.ras");
  druvtest::WriteFile(raster_path, raster);

  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));

  pdev->job = &druv::FilterJobContext();
  druvtest::FillWithLinkedCups(&pdev->cups);
  pdev->ppd = ppdOpenFile(ppd_path.c_str());
  EXPECT_NE(pdev->ppd, nullptr);
  if (edit_ppd && pdev->ppd) {
    edit_ppd(pdev->ppd);
  }
  if (preset) {
    pdev->dm = *preset;
  }
  pdev->dm.dmColorOption = static_cast<std::uint16_t>(color_option);

  // The spool goes where TMPDIR points, so leftovers can be seen.
  const char *old_tmpdir = std::getenv("TMPDIR");
  std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);

  Spooled result;
  DocData doc = {};
  // The job's own cancel flag, apart from the process's.
  druv::JobContext context;
  pdev->job = &context;
  PrinterJob &job = context.output;
  if (feed) {
    SpoolFromPipe(pdev, raster, *feed, &job, &doc, &result);
  } else {
    int fd = open(raster_path.c_str(), O_RDONLY);
    result.err = druvtest::CaptureStderr([&] { result.status = ParseDocData(pdev, fd, &doc); });
    close(fd);
  }
  result.dm = pdev->dm;
  for (int i = 0; i < cupsArrayCount(doc.pages); ++i) {
    result.pages.push_back(*static_cast<PAGEINFO *>(cupsArrayIndex(doc.pages, i)));
  }
  // The spool's name is gone by now; its read handle holds the data.
  result.named_after_spooling = doc.path[0] != '\0';
  result.tmp_while_open = tmp.entries();
  if (doc.fp && std::fseek(doc.fp, 0, SEEK_SET) == 0) {
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, doc.fp)) > 0) {
      result.spool.append(buf, n);
    }
  }
  FreeDocData(&doc);
  result.tmp_left = tmp.entries();
  for (int i = 0; i < cupsArrayCount(doc.pages); ++i) {
    std::free(cupsArrayIndex(doc.pages, i));
  }
  cupsArrayDelete(doc.pages);
  if (old_tmpdir) {
    setenv("TMPDIR", saved.c_str(), 1);
  } else {
    unsetenv("TMPDIR");
  }
  DrvDisable(pdev);
  return result;
}

std::string Raster(const std::vector<RasterPage> &pages) { return druvtest::RasterBytes(pages); }

TEST(Spool, OneBitPagesAreInvertedAndRecordedBackToBack) {
  RasterPage a = MakePage(MakeHeader(16, 2, 1, 203, 203), 0x0F);
  RasterPage b = MakePage(MakeHeader(8, 3, 1, 203, 203), 0xFF);
  b.data[0] = 0x00;
  Spooled s = Spool(Raster({a, b}), 0);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.spool, std::string(4, '\xF0') + std::string(1, '\xFF') + std::string(2, '\0'));
  ASSERT_EQ(s.pages.size(), 2u);
  EXPECT_EQ(s.pages[0].width, 16);
  EXPECT_EQ(s.pages[0].height, 2);
  EXPECT_EQ(s.pages[0].offset, 0);
  EXPECT_EQ(s.pages[0].length, 4u);
  EXPECT_EQ(s.pages[1].offset, 4);
  EXPECT_EQ(s.pages[1].length, 3u);
  EXPECT_EQ(s.dm.dmDocPages, 2);
  // The label size comes from the first page only.
  EXPECT_FLOAT_EQ(s.dm.dmPaperWidth, static_cast<float>(a.header.PageSize[0]));
  EXPECT_FLOAT_EQ(s.dm.dmPaperLength, static_cast<float>(a.header.PageSize[1]));
  EXPECT_EQ(s.dm.dmFields & (DM_PAPERWIDTH | DM_PAPERLENGTH), DM_PAPERWIDTH | DM_PAPERLENGTH);
  EXPECT_TRUE(s.tmp_left.empty());
}

TEST(Spool, LabelSizeOfTheFirstPageWins) {
  Spooled s = Spool(Raster({MakePage(MakeHeader(8, 8, 1, 72, 72, 288, 432)),
                            MakePage(MakeHeader(8, 8, 1, 72, 72, 144, 72))}),
                    0);
  EXPECT_FLOAT_EQ(s.dm.dmPaperWidth, 288);
  EXPECT_FLOAT_EQ(s.dm.dmPaperLength, 432);
}

TEST(Spool, CopiesAndCollationComeFromTheFirstHeaderWithCopies) {
  struct Case {
    std::vector<std::pair<unsigned, std::uint32_t>> copies_collate;  // per page
    std::uint16_t preset_copies;
    std::uint16_t copies;
    std::uint16_t collate;
  };
  const Case cases[] = {
      {{{0, 0}, {2, 1}, {7, 0}}, 1, 2, 1},
      {{{5, 1}}, 1, 5, 0},          // one page is never collated
      {{{0, 1}, {0, 1}}, 4, 4, 1},  // no copies in the raster: the argument's stay
      {{{0, 0}, {0, 0}}, 4, 4, 0},
      // The 32-bit field is kept in 16 bits: 0x10000 is no collation.
      {{{2, 0x10000}, {0, 1}}, 1, 2, 0},
      {{{2, 0x10003}, {0, 0}}, 1, 2, 3},
  };
  for (const Case &c : cases) {
    std::vector<RasterPage> pages;
    for (auto [copies, collate] : c.copies_collate) {
      RasterPage p = MakePage(MakeHeader(8, 1, 1, 203, 203));
      p.header.NumCopies = copies;
      static_assert(sizeof p.header.Collate == sizeof collate);
      std::memcpy(&p.header.Collate, &collate, sizeof collate);
      pages.push_back(p);
    }
    DEVMODE preset = {};
    preset.dmCopies = c.preset_copies;
    Spooled s = Spool(Raster(pages), 0, {"w288h432 288 432"}, kMax300x900, &preset);
    EXPECT_EQ(s.dm.dmCopies, c.copies);
    EXPECT_EQ(s.dm.dmCollate, c.collate);
  }
}

TEST(Spool, StreamWithoutPagesSucceedsEmpty) {
  DEVMODE preset = {};
  preset.dmCopies = 3;
  Spooled s = Spool(Raster({}), 0, {"w288h432 288 432"}, kMax300x900, &preset);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.dm.dmDocPages, 0);
  EXPECT_EQ(s.dm.dmCopies, 3);
  EXPECT_EQ(s.dm.dmCollate, 0);
  EXPECT_EQ(s.dm.dmPaperWidth, 0);
  EXPECT_EQ(s.spool, "");
  EXPECT_TRUE(s.tmp_left.empty());
}

TEST(Spool, OversizedPageTakesTheFirstUsablePageSize) {
  // Letter at 203 dpi against a 300 x 900 point maximum.
  RasterPage letter = MakePage(MakeHeader(1727, 1300, 8, 203, 203, 612, 792), 255);
  Spooled s = Spool(Raster({letter}), 1);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.err, "ERROR: Out PageSize to 812x1218 (pixel)\n");
  ASSERT_EQ(s.pages.size(), 1u);
  EXPECT_EQ(s.pages[0].width, 812);
  EXPECT_EQ(s.pages[0].height, 1218);
  EXPECT_EQ(s.pages[0].length, 102u * 1218);
  EXPECT_FLOAT_EQ(s.dm.dmPaperWidth, 288);
  EXPECT_FLOAT_EQ(s.dm.dmPaperLength, 432);
  // Full ink everywhere: every bit is a dot, the four spare bits at the end
  // of each row (812 = 101.5 bytes) included, since the raster is wider.
  EXPECT_EQ(s.spool, std::string(102 * 1218, '\0'));
}

TEST(Spool, PageAsLargeAsTheMaximumIsKept) {
  RasterPage p = MakePage(MakeHeader(300, 900, 1, 72, 72, 300, 900));
  Spooled s = Spool(Raster({p}), 0);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.pages.at(0).width, 300);
}

TEST(Spool, NoDeclaredMaximumSubstitutesEveryPage) {
  RasterPage p = MakePage(MakeHeader(16, 16, 1, 72, 72, 16, 16));
  Spooled s = Spool(Raster({p}), 0, {"w144h72 144 72"}, "");
  EXPECT_EQ(s.err, "ERROR: Out PageSize to 144x72 (pixel)\n");
  EXPECT_EQ(s.pages.at(0).width, 144);
}

TEST(Spool, LabelSizeFromOptionsIsKeptWhenEitherBitIsSet) {
  // Either bit alone keeps both fields as the options left them.
  for (std::uint32_t bit : {DM_PAPERWIDTH, DM_PAPERLENGTH}) {
    DEVMODE preset = {};
    preset.dmFields = bit;
    preset.dmPaperWidth = 50;
    Spooled s = Spool(Raster({MakePage(MakeHeader(8, 8, 1, 72, 72, 288, 432))}), 0,
                      {"w288h432 288 432"}, kMax300x900, &preset);
    ASSERT_EQ(s.status, 0) << bit;
    EXPECT_EQ(s.dm.dmPaperWidth, 50) << bit;
    EXPECT_EQ(s.dm.dmPaperLength, 0) << bit;
    EXPECT_EQ(s.dm.dmFields, bit) << bit;
  }
}

TEST(Spool, SubstitutedSizeIsComputedIn32BitFloat) {
  // 100.2 and 102.84 points at 300 dpi: in 32-bit float the quotients are
  // 417.5 and 428.49997, so 418 x 428; in double they would be 417.49999
  // (417) and, from the decimal texts, 428.5 (429).
  RasterPage p = MakePage(MakeHeader(8, 8, 1, 300, 300, 2, 2), 0);
  Spooled s = Spool(Raster({p}), 0, {"w100h103 100.2 102.84"}, "");
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.err, "ERROR: Out PageSize to 418x428 (pixel)\n");
  ASSERT_EQ(s.pages.size(), 1u);
  EXPECT_EQ(s.pages[0].width, 418);
  EXPECT_EQ(s.pages[0].height, 428);
  EXPECT_EQ(s.pages[0].length, 53u * 428);
  EXPECT_EQ(s.dm.dmPaperWidth, 100.2f);
  EXPECT_EQ(s.dm.dmPaperLength, 102.84f);
}

// The CUPS PPD reader renames a choice "CUSTOM" to "_CUSTOM"; a table
// whose reader keeps the name sees it as it stands in the PPD.
void KeepCustomInCapitals(ppd_file_t *ppd) {
  ppd_option_t *option = ppdFindOption(ppd, "PageSize");
  ASSERT_STREQ(option->choices[0].choice, "_CUSTOM");
  std::strcpy(option->choices[0].choice, "CUSTOM");
  ASSERT_STREQ(ppd->sizes[0].name, "_CUSTOM");
  std::strcpy(ppd->sizes[0].name, "CUSTOM");
}

TEST(Spool, CustomInAnyCaseIsPassedOverAndEveryOversizedPageIsSubstituted) {
  // A "CUSTOM" choice with a size of its own comes first; with no declared
  // maximum both pages are oversized, and both take the next choice.
  const std::vector<RasterPage> pages = {MakePage(MakeHeader(8, 8, 1, 72, 72, 8, 8)),
                                         MakePage(MakeHeader(16, 4, 1, 72, 72, 16, 4))};
  Spooled s = Spool(Raster(pages), 0, {"CUSTOM 100 100", "w144h72 144 72"}, "", nullptr,
                    KeepCustomInCapitals);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.err,
            "ERROR: Out PageSize to 144x72 (pixel)\n"
            "ERROR: Out PageSize to 144x72 (pixel)\n");
  ASSERT_EQ(s.pages.size(), 2u);
  for (const PAGEINFO &page : s.pages) {
    EXPECT_EQ(page.width, 144);
    EXPECT_EQ(page.height, 72);
  }
  EXPECT_FLOAT_EQ(s.dm.dmPaperWidth, 144);
  EXPECT_FLOAT_EQ(s.dm.dmPaperLength, 72);
}

TEST(Spool, SamplesPastASubstitutedWidthMeetTheMatrixUncut) {
  // An oversized 8-bit page of 30 x 12 pixels at 72 dpi becomes a 20 x 10
  // label: 3 bytes a row.  Columns 0 to 19 take the threshold step (200 is
  // above 128: no bit); columns 20 to 23 are raster pixels past the label's
  // width and meet dither_table_8 as they are; rows 10 and 11 are dropped.
  RasterPage p = MakePage(MakeHeader(30, 12, 8, 72, 72, 400, 1000), 200);
  Spooled s = Spool(Raster({p}), 1, {"w20h10 20 10"});
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.err, "ERROR: Out PageSize to 20x10 (pixel)\n");
  std::string expected;
  for (int r = 0; r < 10; ++r) {
    unsigned char last = 0;
    for (int c = 20; c < 24; ++c) {
      if (200 < dither_table_8[(r % 8) * 8 + c % 8]) {
        last = static_cast<unsigned char>(last | (0x80 >> (c % 8)));
      }
    }
    expected += std::string(2, '\0') + static_cast<char>(last);
  }
  EXPECT_EQ(s.spool, expected);
  EXPECT_EQ(static_cast<unsigned char>(s.spool[2]), 0x05);  // entries 16 208 64 255 of row 0
}

TEST(Spool, HalftoneMatrixRowFollowsTheRasterRow) {
  // 16 x 20 pixels of grey 100: rows 16 to 19 use matrix rows 0 to 3 again.
  RasterPage p = MakePage(MakeHeader(16, 20, 8, 203, 203), 100);
  Spooled s = Spool(Raster({p}), 2);
  ASSERT_EQ(s.status, 0);
  std::string expected;
  for (int r = 0; r < 20; ++r) {
    unsigned char bytes[2] = {0, 0};
    for (int c = 0; c < 16; ++c) {
      if (100 < dither_table_16[(r % 16) * 16 + c]) {
        bytes[c / 8] = static_cast<unsigned char>(bytes[c / 8] | (0x80 >> (c % 8)));
      }
    }
    expected.append(reinterpret_cast<const char *>(bytes), 2);
  }
  EXPECT_EQ(s.spool, expected);
}

TEST(Spool, SubstitutedLabelWiderAndTallerThanTheRasterIsBlankOutsideIt) {
  // A tall, narrow 1-bit page all ink, turned into a 288 x 432 point label at
  // 72 dpi: 36 bytes a row, while the raster row holds only 2.
  RasterPage p = MakePage(MakeHeader(16, 1000, 1, 72, 72, 16, 1000), 0xFF);
  Spooled s = Spool(Raster({p}), 0);
  ASSERT_EQ(s.status, 0);
  ASSERT_EQ(s.pages.at(0).width, 288);
  ASSERT_EQ(s.pages.at(0).height, 432);
  ASSERT_EQ(s.spool.size(), 36u * 432);
  for (std::size_t r = 0; r < 432; ++r) {
    ASSERT_EQ(s.spool.substr(r * 36, 36), std::string(2, '\0') + std::string(34, '\xFF')) << r;
  }
}

TEST(Spool, RowsPastTheRasterPrintNothingInEveryMode) {
  // 8 x 8 pixel raster (all ink) on a 144 x 72 point label at 72 dpi.
  for (unsigned mode : {0u, 1u, 2u}) {
    const unsigned bits = mode == 0 ? 1 : 8;
    RasterPage p = MakePage(MakeHeader(8, 8, bits, 72, 72, 8, 8), 0xFF);
    Spooled s = Spool(Raster({p}), mode, {"w144h72 144 72"}, "");
    ASSERT_EQ(s.spool.size(), 18u * 72) << mode;
    EXPECT_EQ(s.spool.substr(18 * 8), std::string(18 * 64, '\xFF')) << mode;
    EXPECT_EQ(s.spool.substr(1, 17), std::string(17, '\xFF')) << mode;
  }
}

TEST(Spool, SpareBitsWithoutSamplesPrintNothingInEveryMode) {
  // 10 pixels of full ink: two bytes a row, the last six bits have no pixel.
  for (unsigned mode : {0u, 1u, 2u}) {
    RasterPage p = MakePage(MakeHeader(10, 3, mode == 0 ? 1 : 8, 203, 203), 0xFF);
    Spooled s = Spool(Raster({p}), mode);
    EXPECT_EQ(s.spool, std::string("\x00\x3F\x00\x3F\x00\x3F", 6)) << mode;
  }
}

TEST(Spool, ThresholdCutsAt128) {
  cups_page_header2_t h = MakeHeader(16, 16, 8, 203, 203);
  RasterPage p = MakePage(h);
  for (std::size_t r = 0; r < 16; ++r) {
    for (std::size_t c = 0; c < 16; ++c) {
      p.data[r * 16 + c] = c < 8 ? 128 : 129;
    }
  }
  Spooled s = Spool(Raster({p}), 1);
  for (std::size_t r = 0; r < 16; ++r) {
    EXPECT_EQ(s.spool.substr(r * 2, 2), std::string("\xFF\x00", 2)) << r;
  }
}

TEST(Spool, UnknownModeSpoolsZeroBytes) {
  Spooled s = Spool(Raster({MakePage(MakeHeader(16, 4, 8, 203, 203), 0)}), 3);
  EXPECT_EQ(s.spool, std::string(8, '\0'));
}

TEST(Spool, StreamEndingInsideAPageFails) {
  std::string raster = Raster({MakePage(MakeHeader(64, 64, 8, 203, 203), 7)});
  raster.resize(raster.size() - 100);
  Spooled s = Spool(raster, 1);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.pages.size(), 1u);
  EXPECT_TRUE(s.tmp_left.empty());
}

TEST(Spool, HeaderWhoseBitmapSizeWraps32BitsIsRefused) {
  // 65536 bytes a row times 65537 rows wraps an unsigned 32-bit product.
  cups_page_header2_t h = MakeHeader(65536 * 8, 65537, 1, 203, 203, 100, 100);
  RasterPage p;
  p.header = h;
  // A maximum large enough that the page is not substituted.
  Spooled s = Spool(Raster({p}), 0, {"w288h432 288 432"}, MaxCustomSize(1000000, 1000000));
  EXPECT_EQ(s.status, 1);
  EXPECT_NE(s.err.find("ERROR: "), std::string::npos);
  EXPECT_TRUE(s.pages.empty());
  EXPECT_TRUE(s.tmp_left.empty());
}

// White paper in Halftone: a sample of 0 asks for no ink, so no place of
// the matrix may dot it, not even those whose entry is 0.
TEST(Spool, BlankPageInHalftoneGivesABlankBitmap) {
  Spooled s = Spool(Raster({MakePage(MakeHeader(37, 40, 8, 203, 203), 0)}), 2);
  ASSERT_EQ(s.status, 0);
  EXPECT_EQ(s.spool, std::string(5 * 40, '\xFF'));
}

// A raster that comes in pieces through a pipe, one that would answer
// EAGAIN too, spools as from a file: the reader waits for each piece and
// takes the pipe's end for the end of the raster.
TEST(Spool, PiecesFromANonBlockingPipeSpoolAsAFileDoes) {
  const std::string raster = Raster({MakePage(MakeHeader(37, 40, 8, 203, 203), 0x60),
                                     MakePage(MakeHeader(300, 20, 8, 203, 203), 0xC0)});
  const Spooled file = Spool(raster, 2);
  const PipeFeed slow{997, true, std::chrono::microseconds(200)};
  const Spooled piped =
      Spool(raster, 2, {"w288h432 288 432"}, kMax300x900, nullptr, nullptr, &slow);
  ASSERT_EQ(file.status, 0) << file.err;
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_EQ(piped.pages.size(), 2u);
  EXPECT_EQ(piped.spool, file.spool);
}

// The reader takes the raster in large reads and hands libcups what it asks
// for: however the pipe delivers the stream (a byte at a time, pieces on
// either side of the reader's buffer, more than the buffer at once), and
// rows of any length, even longer than the buffer, the spool is the file's.
TEST(Spool, RasterThroughAPipeInPiecesOfAnySizeSpoolsAsAFileDoes) {
  const std::string small = Raster({MakePage(MakeHeader(37, 40, 8, 203, 203), 0x60),
                                    MakePage(MakeHeader(300, 20, 8, 203, 203), 0xC0)});
  // Two pages of nearly 1 MiB each at 300 dpi, within the PPD's largest size.
  const std::string large = Raster({MakePage(MakeHeader(800, 1200, 8, 300, 300), 0x90),
                                    MakePage(MakeHeader(800, 1200, 8, 300, 300), 0x5A)});
  // Rows of 70000 bytes: libcups asks for more than the reader holds.
  const std::string wide = Raster({MakePage(MakeHeader(70000, 3, 8, 300, 300), 0x70),
                                   MakePage(MakeHeader(16, 2, 8, 300, 300), 0x10)});
  const struct {
    const std::string *raster;
    std::size_t piece;
  } cases[] = {
      {&small, 1},     {&small, 3},     {&large, 4095},   {&large, 4096},
      {&large, 65535}, {&large, 65536}, {&large, 65537},  {&large, 1 << 20},
      {&wide, 4096},   {&wide, 65536},  {&wide, 1 << 20},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("raster of " + std::to_string(c.raster->size()) + " bytes in pieces of " +
                 std::to_string(c.piece));
    const Spooled file = Spool(*c.raster, 2);
    const PipeFeed feed{c.piece};
    const Spooled piped =
        Spool(*c.raster, 2, {"w288h432 288 432"}, kMax300x900, nullptr, nullptr, &feed);
    ASSERT_EQ(file.status, 0) << file.err;
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, file.err);
    EXPECT_EQ(piped.pages.size(), 2u);
    EXPECT_TRUE(piped.spool == file.spool);
  }
}

// A cancel while the filter before ours has stalled, its pipe open and the
// reader's buffer spent: the wait for data notices it within a second, and
// the spooling ends without an error line (the job loop ends it quietly).
TEST(Spool, CancelDuringAStalledPipeIsAnsweredWithinASecond) {
  const std::string raster = Raster({MakePage(MakeHeader(800, 400, 8, 300, 300), 0x90)});
  for (std::size_t stall_at : {std::size_t{100}, std::size_t{70000}, raster.size() - 1}) {
    SCOPED_TRACE("stalled after " + std::to_string(stall_at) + " bytes");
    PipeFeed feed{4096};
    feed.stall_at = stall_at;
    const Spooled s = Spool(raster, 2, {"w288h432 288 432"}, kMax300x900, nullptr, nullptr, &feed);
    EXPECT_EQ(s.err, "");
    EXPECT_LT(s.cancel_answered_in, std::chrono::seconds(1));
    EXPECT_TRUE(s.tmp_left.empty());
  }
}

// The spool's name goes as soon as its handles are open: during the job
// only the process holds the data.
TEST(Spool, SpoolHasNoNameOnceItsHandlesAreOpen) {
  Spooled s = Spool(Raster({MakePage(MakeHeader(16, 2, 1, 203, 203), 0x0F)}), 0);
  ASSERT_EQ(s.status, 0);
  EXPECT_FALSE(s.named_after_spooling);
  EXPECT_EQ(s.tmp_while_open, std::vector<std::string>{});
  EXPECT_EQ(s.spool, std::string(4, '\xF0'));
}

// Every byte of each page's data, as many rows as its colour order takes
// (the shared writer cuts a page's data to cupsHeight rows).
std::string WholeRaster(const std::vector<RasterPage> &pages) {
  druvtest::TempDir dir;
  const std::string path = dir.file("whole.ras");
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  cups_raster_t *ras = cupsRasterOpen(fd, CUPS_RASTER_WRITE);
  for (const RasterPage &page : pages) {
    cups_page_header2_t h = page.header;
    EXPECT_TRUE(cupsRasterWriteHeader2(ras, &h));
    std::vector<std::uint8_t> data = page.data;
    EXPECT_EQ(cupsRasterWritePixels(ras, data.data(), static_cast<unsigned>(data.size())),
              data.size());
  }
  cupsRasterClose(ras);
  close(fd);
  return druvtest::ReadFile(path);
}

// A page laid out by its own colour order: a banded row holds one band per
// colour, a planar page sends each colour's rows in turn.  The first colour
// is the one converted; here it asks for no ink and the others for full
// ink, so a bitmap with any dot took the wrong bytes.  A second, chunked
// page shows the stream stayed in step.
TEST(Spool, BandedAndPlanarRastersAreAcceptedWithTheirOwnLineLength) {
  struct Case {
    const char *name;
    cups_order_t order;
    cups_cspace_t space;
    unsigned colours;
    unsigned bits;
    unsigned mode;
  };
  const Case cases[] = {
      {"banded K, 8 bits", CUPS_ORDER_BANDED, CUPS_CSPACE_K, 1, 8, 2},
      {"banded RGB, 8 bits", CUPS_ORDER_BANDED, CUPS_CSPACE_RGB, 3, 8, 2},
      {"banded CMYK, 1 bit", CUPS_ORDER_BANDED, CUPS_CSPACE_CMYK, 4, 1, 0},
      {"planar CMY, 8 bits", CUPS_ORDER_PLANAR, CUPS_CSPACE_CMY, 3, 8, 1},
  };
  const unsigned width = 21, height = 3;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RasterPage page;
    page.header = MakeHeader(width, height, c.bits, 203, 203);
    page.header.cupsColorOrder = c.order;
    page.header.cupsColorSpace = c.space;
    page.header.cupsNumColors = c.colours;
    const unsigned band = (width * c.bits + 7) / 8;
    const bool banded = c.order == CUPS_ORDER_BANDED;
    page.header.cupsBytesPerLine = banded ? band * c.colours : band;
    // No ink in the first colour, full ink in the others.
    for (unsigned plane = 0; plane < (banded ? 1 : c.colours); ++plane) {
      for (unsigned r = 0; r < height; ++r) {
        for (unsigned k = 0; k < (banded ? c.colours : 1); ++k) {
          const bool first = (banded ? k : plane) == 0;
          page.data.insert(page.data.end(), band, first ? 0x00 : 0xFF);
        }
      }
    }
    RasterPage after = MakePage(MakeHeader(8, 1, c.bits, 203, 203), 0);
    Spooled s = Spool(WholeRaster({page, after}), c.mode);
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.err, "");
    ASSERT_EQ(s.pages.size(), 2u);
    EXPECT_EQ(s.spool, std::string(3 * height + 1, '\xFF'));
  }
}

TEST(Spool, ColourOrdersWithoutTheirOwnLineAreRefused) {
  struct Case {
    const char *name;
    unsigned order;
    unsigned colours;
    const char *problem;
  };
  const Case cases[] = {
      // Banded RGB with the line of one colour only.
      {"banded, one band", CUPS_ORDER_BANDED, 3, "line length does not match width and depth"},
      {"an order there is none of", 3, 1, "unknown colour order"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    RasterPage page = MakePage(MakeHeader(16, 2, 8, 203, 203));
    page.header.cupsColorOrder = static_cast<cups_order_t>(c.order);
    page.header.cupsColorSpace = CUPS_CSPACE_RGB;
    page.header.cupsNumColors = c.colours;
    Spooled s = Spool(Raster({page}), 2);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.err, std::string("ERROR: Invalid raster page header: ") + c.problem + "\n");
  }
}

// ---- A spool at its bound --------------------------------------------------

// The spool as the binding reports it: this far along already.
constexpr off_t kSpooledBefore = (off_t{4} << 30) - 3000;
off_t TellPastFourGiB(cups_file_t *fp) { return ::cupsFileTell(fp) + kSpooledBefore; }

// A job whose bitmaps would take the spool past 4 GiB is refused with one
// line, and nothing is sent; the pages before the bound spool as usual.
TEST(Spool, JobWhoseSpoolWouldPassFourGiBIsRefusedWithOneLine) {
  druvtest::TempDir dir;
  const std::string ppd_path = dir.file("test.ppd");
  druvtest::WriteFile(ppd_path, druvtest::MinimalPpd({"w288h432 288 432"}, kMax300x900));
  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
  pdev->job = &druv::FilterJobContext();
  druvtest::FillWithLinkedCups(&pdev->cups);
  pdev->cups.cupsFileTell = TellPastFourGiB;
  pdev->ppd = ppdOpenFile(ppd_path.c_str());
  ASSERT_NE(pdev->ppd, nullptr);
  pdev->dm.dmCopies = 1;
  // 1000 bytes a page: two fit below the bound, the third does not.
  const RasterPage page = MakePage(MakeHeader(80, 100, 1, 203, 203), 0);
  const std::string raster = Raster({page, page, page, page});
  const int fd = memfd_create("raster", MFD_CLOEXEC);
  ASSERT_EQ(write(fd, raster.data(), raster.size()), static_cast<ssize_t>(raster.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  druvtest::TempDir tmp;
  const char *old_tmpdir = std::getenv("TMPDIR");
  const std::string saved = old_tmpdir ? old_tmpdir : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  int status = -1;
  std::string out;
  const std::string err = druvtest::CaptureStderr(
      [&] { out = druvtest::CaptureStdout([&] { status = RunJob(pdev, fd); }); });
  old_tmpdir ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");
  close(fd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "ERROR: Job is too large: its labels would take more than 4 GiB\n");
  EXPECT_EQ(tmp.entries(), std::vector<std::string>{});
  DrvDisable(pdev);
}

cups_file_t *NoTempFile(char *, int) {
  errno = EACCES;
  return nullptr;
}

TEST(Spool, SpoolFileThatCannotBeCreatedEndsAtOnce) {
  druvtest::TempDir dir;
  const std::string raster_path = dir.file("job.ras");
  druvtest::WriteFile(raster_path, Raster({MakePage(MakeHeader(8, 1, 1, 203, 203))}));
  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
  pdev->job = &druv::FilterJobContext();
  druvtest::FillWithLinkedCups(&pdev->cups);
  pdev->cups.cupsTempFile2 = NoTempFile;
  pdev->dm.dmCopies = 3;
  // A byte copy, padding included, for the byte compare below.
  DEVMODE before;
  std::memcpy(&before, &pdev->dm, sizeof before);
  const int fd = open(raster_path.c_str(), O_RDONLY);
  DocData doc = {};
  int status = -1;
  const std::string err = druvtest::CaptureStderr([&] { status = ParseDocData(pdev, fd, &doc); });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err, "ERROR: Unable to create temporary file: Permission denied\n");
  EXPECT_EQ(doc.pages, nullptr);
  EXPECT_EQ(doc.fp, nullptr);
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): both are byte copies.
  EXPECT_EQ(std::memcmp(&pdev->dm, &before, sizeof before), 0);
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);  // the raster was not opened
  close(fd);
  DrvDisable(pdev);
}

TEST(Spool, SubstitutedSizeWithoutDotsIsRefused) {
  // 0.1 points at 72 dpi round to no column at all.
  Spooled s = Spool(Raster({MakePage(MakeHeader(8, 8, 1, 72, 72, 8, 8))}), 0, {"w0h72 0.1 72"}, "");
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err,
            "ERROR: Out PageSize to 0x72 (pixel)\n"
            "ERROR: Page of 0x72 pixels has no dots to print\n");
  EXPECT_TRUE(s.pages.empty());
}

TEST(Spool, SubstituteSizeBeyondAnyBitmapIsRefused) {
  Spooled s = Spool(Raster({MakePage(MakeHeader(8, 8, 1, 72, 72, 8, 8))}), 0,
                    {"w1000000000h72 1000000000 72"}, "");
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "ERROR: Page size \"w1000000000h72\" does not fit a page bitmap\n");
  EXPECT_TRUE(s.pages.empty());
}

// A caller that spools its own pages without a PPD (a printer application)
// gets them as they are: no maximum, no substitution.
TEST(Spool, WithoutAPpdPagesKeepTheirSize) {
  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
  pdev->job = &druv::FilterJobContext();
  druvtest::FillWithLinkedCups(&pdev->cups);
  pdev->dm.dmCopies = 1;
  const std::string raster = Raster({MakePage(MakeHeader(1700, 20, 1, 203, 203, 612, 792), 0)});
  const int fd = memfd_create("raster", MFD_CLOEXEC);
  ASSERT_EQ(write(fd, raster.data(), raster.size()), static_cast<ssize_t>(raster.size()));
  ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
  DocData doc = {};
  int status = -1;
  const std::string err = druvtest::CaptureStderr([&] { status = ParseDocData(pdev, fd, &doc); });
  close(fd);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(err, "");
  ASSERT_EQ(cupsArrayCount(doc.pages), 1);
  const auto *page = static_cast<PAGEINFO *>(cupsArrayIndex(doc.pages, 0));
  EXPECT_EQ(page->width, 1700);
  EXPECT_EQ(page->height, 20);
  EXPECT_FLOAT_EQ(pdev->dm.dmPaperWidth, 612);
  FreeDocData(&doc);
  for (int i = 0; i < cupsArrayCount(doc.pages); ++i) {
    std::free(cupsArrayIndex(doc.pages, i));
  }
  cupsArrayDelete(doc.pages);
  DrvDisable(pdev);
}

TEST(Spool, TooManyCopiesAreRefusedRatherThanWrapped) {
  RasterPage p = MakePage(MakeHeader(8, 1, 1, 203, 203));
  p.header.NumCopies = 70000;
  Spooled s = Spool(Raster({p}), 0);
  EXPECT_EQ(s.status, 1);
  EXPECT_EQ(s.err, "ERROR: Job asks for 70000 copies, more than 65535\n");
}

// ---- Conversions ---------------------------------------------------------

// The bit of column c in a bitmap row.
bool Bit(const std::vector<unsigned char> &bitmap, int bytes_per_row, int row, int c) {
  const std::size_t at = static_cast<std::size_t>(bytes_per_row) * static_cast<std::size_t>(row) +
                         static_cast<std::size_t>(c / 8);
  return bitmap[at] & (0x80 >> (c % 8));
}

TEST(Conversion, MatricesHoldTheirDefiningEntries) {
  EXPECT_EQ(dither_table.width, 8);
  EXPECT_EQ(dither_table.height, 8);
  EXPECT_EQ(dither_table_new.width, 16);
  EXPECT_EQ(dither_table_new.height, 16);
  // The 8 x 8 matrix is the transposed Bayer matrix, 4 B + 4, but for one
  // entry.
  const int bayer[8][8] = {{0, 32, 8, 40, 2, 34, 10, 42},  {48, 16, 56, 24, 50, 18, 58, 26},
                           {12, 44, 4, 36, 14, 46, 6, 38}, {60, 28, 52, 20, 62, 30, 54, 22},
                           {3, 35, 11, 43, 1, 33, 9, 41},  {51, 19, 59, 27, 49, 17, 57, 25},
                           {15, 47, 7, 39, 13, 45, 5, 37}, {63, 31, 55, 23, 61, 29, 53, 21}};
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      int expected = std::min(4 * bayer[c][r] + 4, 255);
      if (r == 4 && c == 7) {
        expected = 252;
      }
      EXPECT_EQ(dither_table_8[r * 8 + c], expected) << r << "," << c;
    }
  }
  int zeros = 0, top = 0, max = 0;
  for (unsigned char v : dither_table_16) {
    zeros += v == 0;
    top += v == 249;
    max = std::max<int>(max, v);
  }
  EXPECT_EQ(zeros, 38);
  EXPECT_EQ(top, 8);
  EXPECT_EQ(max, 249);
  EXPECT_EQ(dither_table_16[9 * 16 + 2], 133);
}

TEST(Conversion, MatrixRowFollowsTheBitmapRowAndColumnThePixel) {
  struct Case {
    bool halftone;
    int row;
    int column;
    unsigned char sample;
    bool set;
  };
  const Case cases[] = {
      {true, 9, 18, 132, true},
      {true, 9, 18, 133, false},  // matrix row 9, column 2
      // Entry 0: only a sample of 0 (no ink) is below it, so it never dots
      // white paper; rows wrap.
      {true, 0, 0, 0, true},
      {true, 16, 0, 0, true},
      {true, 0, 0, 1, false},
      {true, 16, 7, 1, false},
      {true, 0, 2, 168, true},
      {true, 3, 7, 249, false},
      {false, 12, 7, 251, true},
      {false, 12, 7, 252, false},  // row 4 column 7 is 252
      {false, 12, 15, 251, true},
      {false, 12, 23, 252, false},
      {false, 0, 7, 254, true},
      {false, 0, 0, 4, false},
  };
  for (const Case &c : cases) {
    const int samples = 32;
    const int r_bytes = samples / 8;
    std::vector<unsigned char> row(samples, 255);
    row[static_cast<std::size_t>(c.column)] = c.sample;
    std::vector<unsigned char> bitmap(static_cast<std::size_t>(r_bytes * (c.row + 1)), 0);
    (c.halftone ? SetData1bppEx : SetData1bpp)(row.data(), bitmap.data(), samples, r_bytes, c.row);
    EXPECT_EQ(Bit(bitmap, r_bytes, c.row, c.column), c.set)
        << (c.halftone ? "halftone" : "threshold") << " row " << c.row << " col " << c.column
        << " sample " << int(c.sample);
  }
}

TEST(Conversion, BitsAreOnlySetAndCountIsHonoured) {
  std::vector<unsigned char> row(16, 0);
  std::vector<unsigned char> bitmap(2, 0x00);
  SetData1bpp(row.data(), bitmap.data(), 0, 2, 0);
  EXPECT_EQ(bitmap, (std::vector<unsigned char>{0, 0}));
  SetData1bpp(row.data(), bitmap.data(), 9, 2, 0);
  EXPECT_EQ(bitmap, (std::vector<unsigned char>{0xFF, 0x80}));
  // Column 9 is bit 0x40 of the second byte.
  std::vector<unsigned char> one(16, 255);
  one[9] = 0;
  std::vector<unsigned char> b2(2, 0);
  SetData1bpp(one.data(), b2.data(), 16, 2, 0);
  EXPECT_EQ(b2, (std::vector<unsigned char>{0x00, 0x40}));
}

}  // namespace
