// The app's job path against the filter's: the same page image and the same
// settings must give the very same bytes.  Both run in-process: the filter
// on the shipped PPD with its own option handling, the app through its
// settings step and label job.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <cups/cups.h>
#include <gtest/gtest.h>

#include "app_server.h"
#include "cups_table.h"
#include "cupsfile.h"
#include "devmode.h"
#include "driver.h"
#include "job.h"
#include "jobs/label-job.h"
#include "jobs/label-settings.h"
#include "output.h"
#include "printers/models.h"
#include "raster_writer.h"
#include "rastertodruv.h"
#include "spool.h"
#include "test_util.h"

namespace {

using druvapp::LabelSettings;

// A page that needs every part of the conversion: a grey ramp across,
// bars of full ink, and white.
std::vector<std::uint8_t> PagePixels(unsigned width, unsigned height) {
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height);
  for (unsigned y = 0; y < height; ++y) {
    for (unsigned x = 0; x < width; ++x) {
      std::uint8_t value = static_cast<std::uint8_t>(x * 255 / (width - 1));
      if (y < height / 4) {
        value = (x / 7) % 2 ? 255 : 0;
      } else if (y > height * 3 / 4) {
        value = 0;
      }
      pixels[static_cast<std::size_t>(y) * width + x] = value;
    }
  }
  return pixels;
}

ssize_t AppendTo(void *context, const char *data, size_t length) {
  static_cast<std::string *>(context)->append(data, length);
  return static_cast<ssize_t>(length);
}

// The PPD copy the filter fetches; it removes each copy once opened.  The
// queue takes command blocks from jobs, as the app's printer takes them from
// its Commands page: both sides then send the same blocks.
std::string g_ppd;
const char *FetchPpd(const char *) {
  static thread_local char path[1024];
  const int fd = my_cupsTempFd(path, sizeof path);
  if (fd < 0) {
    return nullptr;
  }
  const std::string text = druvtest::ReadFile(g_ppd) + "*DRUVJobCommands: True\n";
  const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  close(fd);
  return ok ? path : nullptr;
}

std::string RunFilter(const std::string &ppd, const std::string &options, int copies,
                      const std::vector<druvtest::RasterPage> &pages) {
  g_ppd = ppd;
  druvtest::TempDir dir;
  druvtest::WriteFile(dir.file("page.ras"), druvtest::RasterBytes(pages));
  const int fd = open(dir.file("page.ras").c_str(), O_RDONLY);
  // The filter's steps, writing to `out` instead of standard output.
  std::string out;
  druv::JobContext job;
  job.output.sink = PrinterSink{AppendTo, &out};
  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
  pdev->job = &job;
  druvtest::FillWithLinkedCups(&pdev->cups);
  pdev->cups.cupsGetPPD = FetchPpd;
  pdev->printer = strdup("labels");
  std::string copies_text = std::to_string(copies);
  std::vector<char *> argv = {const_cast<char *>("rastertodruv"),
                              const_cast<char *>("1"),
                              const_cast<char *>("user"),
                              const_cast<char *>("title"),
                              copies_text.data(),
                              const_cast<char *>(options.c_str()),
                              nullptr};
  EXPECT_TRUE(bInitCupsOptions(pdev, argv.data()));
  DocData doc = {};
  EXPECT_EQ(ParseDocData(pdev, fd, &doc), 0);
  EXPECT_EQ(SendJob(pdev, &doc), 0);
  for (int i = pdev->cups.cupsArrayCount(doc.pages) - 1; i >= 0; --i) {
    std::free(pdev->cups.cupsArrayIndex(doc.pages, i));
  }
  cupsArrayDelete(doc.pages);
  FreeDocData(&doc);
  close(fd);
  DrvDisable(pdev);
  return out;
}

std::string RunFilter(const std::string &ppd, const std::string &options, int copies,
                      const druvtest::RasterPage &page) {
  return RunFilter(ppd, options, copies, std::vector<druvtest::RasterPage>{page});
}

std::string RunApp(const LabelSettings &settings, const druvtest::RasterPage &page,
                   bool grey_lines) {
  druvtest::TempDir dir;
  druvapp::LabelJob job;
  std::string error;
  ResetCurrentPaperSize(druv::FilterJobContext());
  EXPECT_TRUE(job.Begin(settings, dir.path(), &error)) << error;
  const auto &h = page.header;
  EXPECT_TRUE(job.StartPage(h.cupsWidth, h.cupsHeight, grey_lines, &error)) << error;
  std::vector<std::uint8_t> line(h.cupsWidth);
  for (unsigned y = 0; y < h.cupsHeight; ++y) {
    const std::uint8_t *row = page.data.data() + static_cast<std::size_t>(y) * h.cupsWidth;
    for (unsigned x = 0; x < h.cupsWidth; ++x) {
      line[x] = grey_lines ? static_cast<std::uint8_t>(255 - row[x]) : row[x];
    }
    job.WriteLine(y, line.data());
  }
  EXPECT_TRUE(job.EndPage(&error)) << error;
  std::string out;
  EXPECT_EQ(job.Finish(PrinterSink{AppendTo, &out}), 0);
  EXPECT_TRUE(dir.entries().empty()) << "the spool is left behind";
  return out;
}

std::string Base64(const std::string &bytes) {
  std::vector<char> text(bytes.size() * 2 + 8);
  httpEncode64_2(text.data(), static_cast<int>(text.size()), bytes.data(),
                 static_cast<int>(bytes.size()));
  return text.data();
}

struct Case {
  const char *name;
  const char *driver;
  bool threshold;
  int copies;
  const char *post_action;  // PPD choice
  const char *occurrence;
  const char *paper_type;
  const char *units;
  bool blocks;
  bool negative;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

// Driver name -> the PPD the filter runs on.
std::string PpdOf(const std::string &driver) {
  const std::string head = driver.substr(5, 1);
  const std::string dpi = driver.substr(driver.find('-') + 1, 3);
  return std::string(DRUV_PPD_DIR) + "/druv" + head + dpi + ".ppd";
}

class Identity : public ::testing::TestWithParam<Case> {};

TEST_P(Identity, AppGivesTheFiltersBytes) {
  const Case &c = GetParam();
  const druvapp::Model *model = druvapp::FindModel(c.driver);
  ASSERT_NE(model, nullptr);
  const druvapp::LabelSize &size = model->sizes.front();

  LabelSettings s;
  s.dpi = model->dpi;
  s.paper = druv::PaperSize{size.width_points, size.length_points};
  s.threshold = c.threshold;
  s.copies = c.copies;
  s.post_action = c.post_action;
  s.occurrence = c.occurrence;
  s.paper_type = c.paper_type;
  s.units = c.units;
  s.negative = c.negative;
  s.darkness = 11;
  s.speed = model->speeds.back();
  s.media_method = "Transfer";
  s.interval = 3;
  s.mark_height = druvapp::HmmToPoints(305);
  s.mark_offset = druvapp::HmmToPoints(150);
  s.feed_offset = druvapp::HmmToPoints(-127);
  s.vertical_offset = druvapp::HmmToPoints(42);
  s.adjust_horizontal = druvapp::HmmToPoints(200);
  s.adjust_vertical = druvapp::HmmToPoints(99);
  if (c.blocks) {
    s.blocks = {"~!T\r\n",
                std::string("\x1b"
                            "A\0B\r\n",
                            6),
                "EL\n", std::string(1023, 'z')};
  }

  std::string options = std::string("PageSize=") + size.ppd_name +
                        " ColorOption=" + (c.threshold ? "None" : "Halftone") +
                        " Darkness=11 PrintSpeed=" + std::to_string(s.speed) +
                        " MediaMethod=Transfer Interval=3 PostAction=" + c.post_action +
                        " Occurrence=" + c.occurrence + " PaperType=" + c.paper_type +
                        " OptionDisplayUnit=" + c.units +
                        " NegativeImage=" + (c.negative ? "True" : "False") +
                        " MarkHeight=" + druvapp::PointsText(*s.mark_height) +
                        " MarkOffset=" + druvapp::PointsText(*s.mark_offset) +
                        " FeedOffset=" + druvapp::PointsText(*s.feed_offset) +
                        " VerticalOffset=" + druvapp::PointsText(*s.vertical_offset) +
                        " AdjustHoriaontal=" + druvapp::PointsText(*s.adjust_horizontal) +
                        " AdjustVertical=" + druvapp::PointsText(*s.adjust_vertical);
  if (c.blocks) {
    const std::pair<const char *, std::string> blocks[] = {{"StartJob", s.blocks.start_job},
                                                           {"StartLabel", s.blocks.start_label},
                                                           {"EndLabel", s.blocks.end_label},
                                                           {"EndJob", s.blocks.end_job}};
    for (const auto &[name, bytes] : blocks) {
      options += std::string(" ") + name + "=" + Base64(bytes) + " Len" + name + "=" +
                 std::to_string(bytes.size());
    }
  }

  const unsigned width =
      static_cast<unsigned>(std::lround(size.width_points * static_cast<float>(model->dpi) / 72.0));
  const unsigned height = static_cast<unsigned>(
      std::lround(size.length_points * static_cast<float>(model->dpi) / 72.0));
  druvtest::RasterPage page;
  page.header = druvtest::MakeHeader(width, height, 8, model->dpi, model->dpi,
                                     static_cast<unsigned>(std::round(s.paper.width)),
                                     static_cast<unsigned>(std::round(s.paper.length)));
  page.header.NumCopies = static_cast<unsigned>(c.copies);
  page.data = PagePixels(width, height);

  const std::string filter = RunFilter(PpdOf(c.driver), options, c.copies, page);
  ASSERT_NE(filter.find("BITMAP"), std::string::npos) << filter.substr(0, 400);
  EXPECT_EQ(RunApp(s, page, false), filter);
  // Grey lines (white high), as PAPPL hands a client's sgray raster over.
  EXPECT_EQ(RunApp(s, page, true), filter);
}

// clang-format off
const Case kCases[] = {
    {"threshold_203",        "druv_4inch-203dpi", true,  1, "TearOff",    "Every",     "LabelGaps", "INCH", false, false},
    {"dither_203",           "druv_4inch-203dpi", false, 1, "TearOff",    "Every",     "LabelGaps", "INCH", false, false},
    {"threshold_300",        "druv_4inch-300dpi", true,  1, "PeelOff",    "Every",     "LabelMark", "MM",   false, false},
    {"dither_300_2inch",     "druv_2inch-300dpi", false, 1, "None",       "Every",     "Continue",  "INCH", false, false},
    {"copies_cut_copies",    "druv_2inch-203dpi", true,  4, "Cut",        "Copies",    "LabelGaps", "INCH", false, false},
    {"copies_cut_job",       "druv_4inch-203dpi", false, 3, "Cut",        "Job",       "LabelMark", "MM",   false, true},
    {"partial_cut_interval", "druv_4inch-300dpi", true,  5, "PartialCut", "Specified", "LabelGaps", "AUTO", false, false},
    {"command_blocks",       "druv_4inch-203dpi", true,  2, "TearOff",    "Every",     "LabelGaps", "INCH", true,  false},
    {"blocks_300_negative",  "druv_2inch-300dpi", false, 1, "PeelOff",    "Every",     "LabelMark", "MM",   true,  true},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Cases, Identity, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The whole way through the server: IPP attributes, PAPPL's raster path
// and the app's mapping of the settings, against the filter given the same
// settings as PPD options.
TEST(IdentityThroughServer, PwgRasterJobGivesTheFiltersBytes) {
  druvapptest::AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_2inch-300dpi"), "");
  ASSERT_EQ(server.SetPrinter("labels", {{"label-mode-configured", "cutter"},
                                         {"druv-cut-occurrence-default", "every-copies"},
                                         {"printer-darkness-configured", "20"}}),
            IPP_STATUS_OK);
  const unsigned width = 600, height = 300;  // 2 x 1 inch at 300 dpi
  druvtest::RasterPage page;
  page.header = druvtest::MakeHeader(width, height, 8, 300, 300, 144, 72);
  page.header.NumCopies = 3;
  page.data = PagePixels(width, height);
  const std::string pwg = server.dir().file("page.pwg");
  druvtest::WriteFile(pwg, druvtest::RasterBytes({page}, CUPS_RASTER_WRITE_PWG));
  // bi-level and auto-monochrome (the default, what CUPS asks for) are the
  // threshold, monochrome the ordered dither.
  for (const auto &[mode, color_option] : {std::pair<std::string, std::string>{"bi-level", "None"},
                                           {"auto-monochrome", "None"},
                                           {"monochrome", "Halftone"}}) {
    SCOPED_TRACE(mode);
    const druvapptest::JobResult result = server.Print("labels", pwg, "image/pwg-raster", mode,
                                                       {{"print-speed", "5080"},
                                                        {"druv-mark-height", "254"},
                                                        {"druv-media-method", "direct-thermal"},
                                                        {"druv-vertical-adjust", "-100"},
                                                        {"druv-negative-image", "true"},
                                                        {"print-color-mode", mode}});
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    const std::string options =
        "PageSize=w144h72 ColorOption=" + color_option +
        " Darkness=3 PrintSpeed=20 MediaMethod=Direct PostAction=Cut Occurrence=Copies "
        "NegativeImage=True MarkHeight=" +
        druvapp::PointsText(druvapp::HmmToPoints(254)) +
        " VerticalOffset=" + druvapp::PointsText(druvapp::HmmToPoints(-100)) +
        " MarkOffset=0 FeedOffset=0 AdjustHoriaontal=0 AdjustVertical=0";
    EXPECT_EQ(server.output(mode), RunFilter(PpdOf("druv_2inch-300dpi"), options, 3, page));
  }
}

// The filter's options for what a new printer of the model prints with.
std::string DefaultOptions(const druvapp::Model &model) {
  return "PageSize=" + model.sizes.front().ppd_name +
         " PrintSpeed=" + std::to_string(model.default_speed) +
         " ColorOption=None Darkness=8 MediaMethod=Normal PostAction=TearOff MarkHeight=" +
         druvapp::PointsText(druvapp::HmmToPoints(305)) +
         " MarkOffset=0 FeedOffset=0 VerticalOffset=0 AdjustHoriaontal=0 AdjustVertical=0";
}

// A client's raster held to the filter's checks, through the server: a
// page too large by its size or its dots goes on the first label size as
// the filter puts it; a 1-bit black page and an Apple raster give the same
// label as the 8-bit page; a cut page and a copy count past the filter's
// limit print nothing (the filter refuses both as well).
TEST(IdentityThroughServer, ClientRastersGetTheFiltersChecks) {
  druvapptest::AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("small", "druv_2inch-300dpi"), "");
  ASSERT_EQ(server.AddPrinter("wide", "druv_4inch-203dpi"), "");
  // Black and white only: the 1-bit page carries the same dots.
  auto page_of = [](unsigned width, unsigned height, unsigned dpi, unsigned bits) {
    druvtest::RasterPage page;
    page.header = druvtest::MakeHeader(width, height, bits, dpi, dpi);
    std::vector<std::uint8_t> grey = PagePixels(width, height);
    page.data.assign(static_cast<std::size_t>(page.header.cupsBytesPerLine) * height, 0);
    for (std::size_t i = 0; i < grey.size(); ++i) {
      const bool ink = grey[i] > 127;
      if (bits == 8) {
        page.data[i] = ink ? 255 : 0;
      } else if (ink) {
        const std::size_t x = i % width;
        const std::size_t y = i / width;
        page.data[y * page.header.cupsBytesPerLine + x / 8] |=
            static_cast<std::uint8_t>(0x80 >> (x % 8));
      }
    }
    return page;
  };
  struct Case {
    const char *name;
    const char *printer;
    const char *driver;
    druvtest::RasterPage page;  // sent
    druvtest::RasterPage as;    // what the filter is given
    cups_mode_t mode;
  };
  druvtest::RasterPage small = page_of(600, 300, 300, 8);
  druvtest::RasterPage huge_size = small;
  huge_size.header.PageSize[0] = huge_size.header.PageSize[1] = 100000;
  druvtest::RasterPage many_dots = page_of(20000, 400, 203, 8);
  druvtest::RasterPage urf = small;
  urf.header.cupsColorSpace = CUPS_CSPACE_SW;
  for (std::uint8_t &byte : urf.data) {
    byte = static_cast<std::uint8_t>(255 - byte);
  }
  const std::vector<Case> cases = {
      {"black-1", "small", "druv_2inch-300dpi", page_of(600, 300, 300, 1), small,
       CUPS_RASTER_WRITE_PWG},
      {"apple", "small", "druv_2inch-300dpi", urf, small, CUPS_RASTER_WRITE_APPLE},
      {"size-100000pt", "small", "druv_2inch-300dpi", huge_size, huge_size, CUPS_RASTER_WRITE_PWG},
      {"dots-20000", "wide", "druv_4inch-203dpi", many_dots, many_dots, CUPS_RASTER_WRITE_PWG},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const druvapp::Model *model = druvapp::FindModel(c.driver);
    const std::string file = server.dir().file(std::string(c.name) + ".ras");
    druvtest::WriteFile(file, druvtest::RasterBytes({c.page}, c.mode));
    const std::string format = c.mode == CUPS_RASTER_WRITE_APPLE ? "image/urf" : "image/pwg-raster";
    const druvapptest::JobResult result = server.Print(c.printer, file, format, c.name);
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    EXPECT_EQ(server.output(c.name), RunFilter(PpdOf(c.driver), DefaultOptions(*model), 1, c.as));
  }

  // The second page ends in the middle of its rows (past the synchronisation
  // word and the 1796-byte header).
  const std::string one = druvtest::RasterBytes({small}, CUPS_RASTER_WRITE_PWG);
  std::string cut = druvtest::RasterBytes({small, small}, CUPS_RASTER_WRITE_PWG);
  cut.resize(one.size() + 1796 + (cut.size() - one.size() - 1796) / 2);
  druvtest::RasterPage copies = small;
  copies.header.NumCopies = 100000;
  for (const auto &[name, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"cut", cut},
           {"copies-100000", druvtest::RasterBytes({copies}, CUPS_RASTER_WRITE_PWG)}}) {
    SCOPED_TRACE(name);
    const std::string file = server.dir().file(name + ".ras");
    druvtest::WriteFile(file, bytes);
    const druvapptest::JobResult result = server.Print("small", file, "image/pwg-raster", name);
    EXPECT_EQ(result.state, IPP_JSTATE_ABORTED) << result.message;
    EXPECT_EQ(server.output(name), "");
  }
}

// A client raster's header read as the filter reads it.  The label size:
// the first page's PageSize, whatever its dots (a page of more dots than
// its size gives a bitmap larger than the label, from the filter as well),
// and the first label size from any page too large for the head on.  A
// Collate of any value but 0 collates, also one that is no member of the
// header's enum (a PWG raster has none: a client's CUPS raster sent as PWG
// carries it).
TEST(IdentityThroughServer, ClientRasterHeaderReadAsTheFilterReadsIt) {
  druvapptest::AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("wide", "druv_4inch-203dpi"), "");
  const druvapp::Model *model = druvapp::FindModel("druv_4inch-203dpi");
  ASSERT_NE(model, nullptr);
  auto page_of = [](unsigned width, unsigned height, unsigned page_width, unsigned page_length) {
    druvtest::RasterPage page;
    page.header = druvtest::MakeHeader(width, height, 8, 203, 203, page_width, page_length);
    page.data = PagePixels(width, height);
    return page;
  };
  druvtest::RasterPage too_large = page_of(406, 203, 144, 72);
  too_large.header.PageSize[1] = 100000;
  druvtest::RasterPage collated = page_of(406, 203, 144, 72);
  collated.header.NumCopies = 2;
  const unsigned odd_collate = 29815;
  std::memcpy(&collated.header.Collate, &odd_collate, sizeof odd_collate);
  struct Case {
    const char *name;
    std::vector<druvtest::RasterPage> pages;
    const char *size;    // the job's SIZE line
    const char *bitmap;  // the start of its first BITMAP line
    cups_mode_t mode = CUPS_RASTER_WRITE_PWG;
  };
  const Case cases[] = {
      // 64 x 16 dots on 22 x 4 points (62 x 11 dots).
      {"dots-past-size", {page_of(64, 16, 22, 4)}, "SIZE 0.306,0.056\r\n", "BITMAP 0,0,8,16,"},
      {"too-large-second",
       {page_of(406, 203, 144, 72), too_large},
       "SIZE 4.000,6.000\r\n",
       "BITMAP 0,0,51,203,"},
      {"collate-29815",
       {collated, page_of(406, 203, 144, 72)},
       "SIZE 2.000,1.000\r\n",
       "BITMAP 0,0,51,203,",
       CUPS_RASTER_WRITE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = server.dir().file(std::string(c.name) + ".pwg");
    druvtest::WriteFile(file, druvtest::RasterBytes(c.pages, c.mode));
    const druvapptest::JobResult result = server.Print("wide", file, "image/pwg-raster", c.name);
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    const std::string filter =
        RunFilter(PpdOf("druv_4inch-203dpi"), DefaultOptions(*model), 1, c.pages);
    EXPECT_NE(filter.find(c.size), std::string::npos) << filter.substr(0, 300);
    EXPECT_NE(filter.find(c.bitmap), std::string::npos) << filter.substr(0, 300);
    // Where they part, not the whole bitmaps.
    const std::string app = server.output(c.name);
    const auto [a, f] = std::mismatch(app.begin(), app.end(), filter.begin(), filter.end());
    EXPECT_TRUE(app == filter) << "app " << app.size() << " bytes, filter " << filter.size()
                               << ", from byte " << (a - app.begin()) << ": app \""
                               << std::string(a, a + std::min<long>(40, app.end() - a))
                               << "\", filter \""
                               << std::string(f, f + std::min<long>(40, filter.end() - f)) << "\"";
  }
}

}  // namespace
