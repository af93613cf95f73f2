// End-to-end tests: the shipped PPDs on a private CUPS scheduler, jobs
// printed with lp through cups-filters and rastertodruv into a capture
// backend, and the filter run directly against the scheduler's queues.  The
// captured streams are read back with the druv-inspect reader.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <cups/cups.h>
#include <cups/ppd.h>
#include <gtest/gtest.h>

#include "druvstream.h"
#include "raster_writer.h"
#include "scheduler.h"
#include "test_util.h"

namespace {

using druve2e::JobOutcome;
using druve2e::Scheduler;

// The shipped models: PPD file, head width and resolution, default label.
struct Model {
  const char *ppd;
  unsigned dpi;
  double max_width_pt;  // the widest label the head takes
  unsigned label_w_pt;  // the default PageSize
  unsigned label_h_pt;
};

void PrintTo(const Model &model, std::ostream *os) { *os << model.ppd; }

constexpr Model kModels[] = {
    {"druv2203.ppd", 203, 162, 144, 72},
    {"druv2300.ppd", 300, 162, 144, 72},
    {"druv4203.ppd", 203, 306, 288, 432},
    {"druv4300.ppd", 300, 306, 288, 432},
};

std::string PpdPath(const std::string &name) { return std::string(DRUV_PPD_DIR) + "/" + name; }

std::string QueueName(const Model &model) {
  std::string name = model.ppd;
  return "druv-" + name.substr(0, name.find('.'));
}

// --- Reading streams back ---------------------------------------------------

struct Readback {
  druvstream::Job job;
  std::vector<druvstream::Canvas> pictures;  // one per label, at the job's dpi
  std::vector<std::string> setup_lines;      // the text before the first label
};

Readback Read(const std::string &stream, unsigned dpi) {
  Readback back;
  druvstream::LabelRenderer renderer(
      dpi, [&](const druvstream::Label &, const druvstream::Canvas &canvas) {
        back.pictures.push_back(canvas);
      });
  druvstream::Parser parser(&renderer);
  parser.Feed(stream);
  parser.Finish();
  back.job = parser.job();
  std::size_t end = stream.find("CLS\r\n");
  back.setup_lines = druvtest::SplitLines(stream.substr(0, end));
  return back;
}

bool HasLine(const Readback &back, const std::string &line) {
  for (const std::string &l : back.setup_lines) {
    if (l == line) {
      return true;
    }
  }
  return false;
}

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &l : lines) {
    text += l + "\n";
  }
  return text;
}

// Share of black dots in a rectangle given in fractions of the picture.
double Ink(const druvstream::Canvas &c, double x0, double y0, double x1, double y1) {
  auto sx = [&](double f) { return static_cast<std::size_t>(f * static_cast<double>(c.width())); };
  auto sy = [&](double f) { return static_cast<std::size_t>(f * static_cast<double>(c.height())); };
  std::size_t black = 0, all = 0;
  for (std::size_t y = sy(y0); y < sy(y1); ++y) {
    for (std::size_t x = sx(x0); x < sx(x1); ++x) {
      black += c.Black(x, y) ? 1 : 0;
      ++all;
    }
  }
  return all ? static_cast<double>(black) / static_cast<double>(all) : 0;
}

// Which quadrant of a label is black (0 top left, 1 top right, 2 bottom
// left, 3 bottom right), or -1 when not exactly one is.  The middle of each
// quadrant is measured, so that a dot of rounding at the edges cannot count.
int BlackQuadrant(const druvstream::Canvas &c) {
  int found = -1;
  for (int q = 0; q < 4; ++q) {
    // The quadrant's column and row, each 0 or 1.
    const int column = q % 2;
    const int row = q / 2;
    double x = column * 0.5, y = row * 0.5;
    double ink = Ink(c, x + 0.05, y + 0.05, x + 0.45, y + 0.45);
    if (ink > 0.95) {
      if (found >= 0) {
        return -1;
      }
      found = q;
    } else if (ink > 0.05) {
      return -1;
    }
  }
  return found;
}

// --- Documents ---------------------------------------------------------------

// PostScript pages of w x h points; each page blackens one quadrant, in
// the order given (0 top left, 1 top right, 2 bottom left, 3 bottom right).
std::string QuadrantPages(unsigned w, unsigned h, const std::vector<int> &quadrants) {
  std::ostringstream ps;
  ps << "%!PS\n<< /PageSize [" << w << " " << h << "] >> setpagedevice\n";
  for (int q : quadrants) {
    double x = (q % 2) * w / 2.0, y = (q / 2 == 0) ? h / 2.0 : 0.0;
    ps << "0 setgray " << x << " " << y << " " << w / 2.0 << " " << h / 2.0
       << " rectfill showpage\n";
  }
  return ps.str();
}

// One page of four vertical bands: black, 75 % grey, 25 % grey, white.
std::string BandsPage(unsigned w, unsigned h) {
  std::ostringstream ps;
  ps << "%!PS\n<< /PageSize [" << w << " " << h << "] >> setpagedevice\n";
  const double greys[] = {0.0, 0.25, 0.75};
  for (int i = 0; i < 3; ++i) {
    ps << greys[i] << " setgray " << i * w / 4.0 << " 0 " << w / 4.0 << " " << h << " rectfill\n";
  }
  ps << "showpage\n";
  return ps.str();
}

std::string Base64(const std::string &bytes) {
  static const char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) {
      out += kAlphabet[(n >> s) & 63];
    }
  }
  // No "=" padding: the filter's decoder would take it for data.
  if (bytes.size() - i == 1) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

// --- The fixture ---------------------------------------------------------------

// The binary's shared scheduler; queues are added as tests ask for them.
class E2e : public druve2e::SchedulerSuite {
 protected:
  static void TearDownTestSuite() {
    SchedulerSuite::TearDownTestSuite();
    delete queues_;
    queues_ = nullptr;
  }

  void SetUp() override {
    SchedulerSuite::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(std::filesystem::exists(PpdPath(kModels[0].ppd)))
        << "the PPDs are not built: ppdc (package cups-ppdc) is missing";
  }

  Scheduler &cups() { return scheduler(); }

  // The queue of a shipped model, made on first use.
  std::string Queue(const Model &model) {
    if (!queues_) {
      queues_ = new std::vector<std::string>;
    }
    std::string name = QueueName(model);
    for (const std::string &q : *queues_) {
      if (q == name) {
        return name;
      }
    }
    std::string error = cups().AddQueue(name, PpdPath(model.ppd));
    EXPECT_EQ(error, "");
    queues_->push_back(name);
    return name;
  }

  // Prints a PDF made from the PostScript and waits for the job's end.
  JobOutcome PrintPostScript(const std::string &queue, const std::string &postscript,
                             const std::vector<std::string> &lp_args, int *job_id = nullptr) {
    std::string pdf = work_.file("doc" + std::to_string(++documents_) + ".pdf");
    std::string error = druve2e::MakePdf(postscript, pdf);
    EXPECT_EQ(error, "");
    int job = cups().Print(queue, pdf, lp_args, &error);
    EXPECT_NE(job, 0) << error;
    if (job_id) {
      *job_id = job;
    }
    if (job == 0) {
      return {};
    }
    return cups().Wait(job);
  }

  // Runs the filter binary itself, as the scheduler would, for queue.
  druvtest::RunResult RunFilter(const std::string &queue, const std::string &options,
                                const std::string &raster, const std::string &tmpdir) {
    std::map<std::string, std::string> env = cups().env();
    env["PRINTER"] = queue;
    env["TMPDIR"] = tmpdir;
    return druvtest::Run({DRUV_FILTER_BINARY, "7", "tester", "e2e", "1", options}, env, raster);
  }

  // The scheduler's view of a job, for failure messages.
  std::string Explain(const JobOutcome &outcome, int job) {
    return "job " + std::to_string(job) + " ended in state " + std::to_string(outcome.state) +
           " (\"" + outcome.message + "\"), captured " + (outcome.captured ? "yes" : "no") + "\n" +
           cups().JobLog(job);
  }

  druvtest::TempDir work_;
  int documents_ = 0;

  static std::vector<std::string> *queues_;
};

std::vector<std::string> *E2e::queues_ = nullptr;

constexpr int kCanceled = 7;
constexpr int kCompleted = 9;

// --- The PPDs ------------------------------------------------------------------

// cupstestppd also checks the filter that the PPD names: it must stand in
// the filter directory, root-owned and not writable by others, as the
// scheduler's copy does when the tests run as root (as in CI); other users
// cannot give it that owner, so their run leaves the filter out.
TEST_F(E2e, EveryShippedPpdPassesCupstestppd) {
  std::string tester = druve2e::FindProgram("cupstestppd");
  if (tester.empty()) {
    GTEST_SKIP() << "cupstestppd is not installed";
  }
  for (const Model &model : kModels) {
    std::vector<std::string> argv = {tester, PpdPath(model.ppd)};
    if (geteuid() != 0) {
      argv.insert(argv.begin() + 1, {"-I", "filters"});
    }
    druvtest::RunResult r = druvtest::Run(argv, {{"CUPS_SERVERBIN", cups().server_bin()}});
    EXPECT_EQ(r.status, 0) << model.ppd << ":\n" << r.out << r.err;
    EXPECT_NE(r.out.find(": PASS"), std::string::npos) << r.out;
  }
}

// What the filter relies on in a PPD, read with the CUPS PPD reader.
TEST_F(E2e, PpdsOfferTheFilterOptionsAndRasterChoices) {
  for (const Model &model : kModels) {
    SCOPED_TRACE(model.ppd);
    ppd_file_t *ppd = ppdOpenFile(PpdPath(model.ppd).c_str());
    ASSERT_NE(ppd, nullptr);

    // The head's maximum, for the substitution of oversized pages.
    EXPECT_FLOAT_EQ(ppd->custom_max[0], static_cast<float>(model.max_width_pt));
    EXPECT_GT(ppd->custom_max[1], 0.0f);
    EXPECT_TRUE(ppd->variable_sizes);

    ppd_attr_t *filter = ppdFindAttr(ppd, "cupsFilter2", nullptr);
    ASSERT_NE(filter, nullptr);
    EXPECT_STREQ(filter->value, "application/vnd.cups-raster application/vnd.druv 0 rastertodruv");

    ppd_option_t *resolution = ppdFindOption(ppd, "Resolution");
    ASSERT_NE(resolution, nullptr);
    std::string code =
        "<</HWResolution[" + std::to_string(model.dpi) + " " + std::to_string(model.dpi) + "]";
    for (int i = 0; i < resolution->num_choices; ++i) {
      EXPECT_EQ(std::string(resolution->choices[i].code).rfind(code, 0), 0u)
          << resolution->choices[i].code;
    }

    // Each conversion with the raster it needs, always in the K colour space.
    ppd_option_t *colour = ppdFindOption(ppd, "ColorOption");
    ASSERT_NE(colour, nullptr);
    ASSERT_EQ(colour->num_choices, 3);
    for (int i = 0; i < colour->num_choices; ++i) {
      std::string name = colour->choices[i].choice, text = colour->choices[i].code;
      bool eight_bit = name == "None" || name == "Halftone";
      EXPECT_NE(text.find(eight_bit ? "/cupsBitsPerColor 8" : "/cupsBitsPerColor 1"),
                std::string::npos)
          << name << ": " << text;
      EXPECT_NE(text.find("/cupsColorSpace 3"), std::string::npos) << name << ": " << text;
    }
    EXPECT_NE(ppdFindChoice(colour, "None"), nullptr);
    EXPECT_NE(ppdFindChoice(colour, "Halftone"), nullptr);

    // The page sizes: PageRegion mirrors PageSize, and the first named size
    // (the substitute for oversized pages) is the default label.
    ppd_option_t *sizes = ppdFindOption(ppd, "PageSize");
    ppd_option_t *regions = ppdFindOption(ppd, "PageRegion");
    ASSERT_NE(sizes, nullptr);
    ASSERT_NE(regions, nullptr);
    EXPECT_EQ(sizes->num_choices, regions->num_choices);
    EXPECT_STREQ(sizes->defchoice, sizes->choices[0].choice);
    ppd_size_t *first = ppdPageSize(ppd, sizes->choices[0].choice);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->width, static_cast<float>(model.label_w_pt));
    EXPECT_EQ(first->length, static_cast<float>(model.label_h_pt));
    ppdClose(ppd);
  }
}

// --- Printing through the scheduler ----------------------------------------------

class E2eModel : public E2e, public ::testing::WithParamInterface<Model> {};

// A PDF at the model's default label, with one quadrant black, printed with
// the PPD's defaults: one label, the bitmap as large as the label at the
// head's resolution, the picture where it was drawn.
TEST_P(E2eModel, PdfPrintsAsOneLabelOfTheDrawnPicture) {
  const Model &model = GetParam();
  int job = 0;
  JobOutcome out = PrintPostScript(
      Queue(model), QuadrantPages(model.label_w_pt, model.label_h_pt, {0}), {}, &job);
  ASSERT_EQ(out.state, kCompleted) << Explain(out, job);
  ASSERT_TRUE(out.captured) << Explain(out, job);

  Readback back = Read(out.data, model.dpi);
  EXPECT_TRUE(back.job.ok()) << back.job.problems.front().message;
  char size[64];
  std::snprintf(size, sizeof size, "SIZE %.3f,%.3f", model.label_w_pt / 72.0,
                model.label_h_pt / 72.0);
  EXPECT_TRUE(HasLine(back, size)) << Joined(back.setup_lines);
  // The PPD's defaults: darkness 8, tear off.
  EXPECT_TRUE(HasLine(back, "DENSITY 8")) << Joined(back.setup_lines);
  EXPECT_TRUE(HasLine(back, "SET TEAR ON")) << Joined(back.setup_lines);

  ASSERT_EQ(back.job.labels.size(), 1u);
  const druvstream::Label &label = back.job.labels[0];
  ASSERT_EQ(label.bitmaps.size(), 1u);
  unsigned dots_w = model.label_w_pt * model.dpi / 72, dots_h = model.label_h_pt * model.dpi / 72;
  EXPECT_EQ(label.bitmaps[0].width_bytes, (dots_w + 7) / 8);
  EXPECT_EQ(label.bitmaps[0].height, dots_h);
  EXPECT_EQ(label.bitmaps[0].received, label.bitmaps[0].claimed());
  EXPECT_TRUE(label.printed);
  EXPECT_EQ(label.copies, 1);

  ASSERT_EQ(back.pictures.size(), 1u);
  EXPECT_EQ(BlackQuadrant(back.pictures[0]), 0);
}

INSTANTIATE_TEST_SUITE_P(Models, E2eModel, ::testing::ValuesIn(kModels),
                         [](const ::testing::TestParamInfo<Model> &info) {
                           std::string name = info.param.ppd;
                           return name.substr(0, name.find('.'));
                         });

// Every print option of the PPD, set away from its default, reaches the
// job setup: the PPD's keywords and choice names are the filter's.
TEST_F(E2e, PpdChoicesReachTheJobSetup) {
  const Model &model = kModels[2];
  int job = 0;
  JobOutcome out = PrintPostScript(
      Queue(model), QuadrantPages(144, 360, {3}),
      {"-o", "PageSize=Custom.2x5in", "-o", "PrintSpeed=60",       "-o", "Darkness=15",
       "-o", "MediaMethod=Transfer",  "-o", "PaperType=LabelMark", "-o", "PostAction=PartialCut",
       "-o", "Occurrence=Specified",  "-o", "Interval=5",          "-o", "MirrorImage=True",
       "-o", "NegativeImage=True",    "-o", "OptionDisplayUnit=MM"},
      &job);
  ASSERT_EQ(out.state, kCompleted) << Explain(out, job);
  Readback back = Read(out.data, model.dpi);
  std::string lines = Joined(back.setup_lines);
  // A custom size within the head's maximum is printed as it is.
  EXPECT_TRUE(HasLine(back, "SIZE 50.8 mm,127.0 mm")) << lines;
  EXPECT_TRUE(HasLine(back, "BLINE 3.0 mm,0.0 mm")) << lines;
  EXPECT_TRUE(HasLine(back, "SPEED 6")) << lines;
  EXPECT_TRUE(HasLine(back, "DENSITY 15")) << lines;
  EXPECT_TRUE(HasLine(back, "SET RIBBON ON")) << lines;
  EXPECT_TRUE(HasLine(back, "DIRECTION 1,1")) << lines;
  EXPECT_TRUE(HasLine(back, "SET PARTIAL_CUTTER 5")) << lines;
  EXPECT_TRUE(HasLine(back, "SET TEAR OFF")) << lines;
  ASSERT_EQ(back.job.labels.size(), 1u);
  EXPECT_EQ(back.job.labels[0].bitmaps.at(0).width_bytes, 51);
  EXPECT_EQ(back.job.labels[0].bitmaps.at(0).height, 1015);
  ASSERT_EQ(back.job.labels[0].reverses.size(), 1u);
  EXPECT_EQ(back.job.labels[0].reverses[0].width, 406);
  EXPECT_EQ(back.job.labels[0].reverses[0].height, 1015);
}

// The three conversions with the rasters their ColorOption asks for.  The
// threshold keeps greys apart at the middle; the two halftones dither them,
// darker for darker greys; none turns the picture over, and none prints on
// white.
TEST_F(E2e, ColorOptionChoicesConvertWithTheirRaster) {
  const Model &model = kModels[2];
  for (const char *choice : {"None", "Halftone", "Mono"}) {
    SCOPED_TRACE(choice);
    int job = 0;
    JobOutcome out = PrintPostScript(Queue(model), BandsPage(288, 432),
                                     {"-o", std::string("ColorOption=") + choice}, &job);
    ASSERT_EQ(out.state, kCompleted) << Explain(out, job);
    Readback back = Read(out.data, model.dpi);
    ASSERT_EQ(back.pictures.size(), 1u);
    const druvstream::Canvas &pic = back.pictures[0];
    double black = Ink(pic, 0.02, 0.1, 0.23, 0.9);
    double dark = Ink(pic, 0.27, 0.1, 0.48, 0.9);   // 75 % grey
    double light = Ink(pic, 0.52, 0.1, 0.73, 0.9);  // 25 % grey
    double white = Ink(pic, 0.77, 0.1, 0.98, 0.9);
    EXPECT_GT(black, 0.95);
    if (std::string(choice) == "None") {
      EXPECT_GT(dark, 0.95);
      EXPECT_LT(light, 0.05);
      EXPECT_LT(white, 0.05);
    } else {
      EXPECT_LT(dark, 0.95);
      EXPECT_GT(dark, light + 0.2);
      EXPECT_GT(light, white + 0.1);
      EXPECT_LT(white, 0.001);
    }
  }
}

// Copies by the copies rules: without collation the document goes once and
// every label is printed twice; with it, the renderer repeats the pages and
// every label is printed once.  The cut comes once per job either way.
TEST_F(E2e, CopiesCutterAndDarknessFollowTheJobOptions) {
  const Model &model = kModels[2];
  const std::vector<std::string> options = {"-o", "Darkness=12",    "-o", "PostAction=Cut",
                                            "-o", "Occurrence=Job", "-n", "2"};
  struct Case {
    bool collate;
    std::vector<int> quadrants;  // of the labels in stream order
    int copies;                  // of each label
  } cases[] = {{false, {0, 1, 2}, 2}, {true, {0, 1, 2, 0, 1, 2}, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.collate ? "collated" : "uncollated");
    std::vector<std::string> args = options;
    if (c.collate) {
      args.insert(args.end(), {"-o", "collate=true"});
    }
    int job = 0;
    JobOutcome out = PrintPostScript(Queue(model), QuadrantPages(288, 432, {0, 1, 2}), args, &job);
    ASSERT_EQ(out.state, kCompleted) << Explain(out, job);
    Readback back = Read(out.data, model.dpi);
    EXPECT_TRUE(HasLine(back, "DENSITY 12")) << Joined(back.setup_lines);
    EXPECT_TRUE(HasLine(back, "SET CUTTER 6")) << Joined(back.setup_lines);
    ASSERT_EQ(back.job.labels.size(), c.quadrants.size());
    ASSERT_EQ(back.pictures.size(), c.quadrants.size());
    for (std::size_t i = 0; i < c.quadrants.size(); ++i) {
      EXPECT_EQ(BlackQuadrant(back.pictures[i]), c.quadrants[i]) << "label " << i + 1;
      EXPECT_EQ(back.job.labels[i].copies, c.copies) << "label " << i + 1;
    }
  }
}

// --- The filter run directly against a queue -----------------------------------------

// Printer-saved settings in the installed PPD: an option setting, and a user
// command in numbered Base64 pieces.  The filter fetches the PPD from the
// scheduler by the queue's name; job options win over saved settings, which
// win over the PPD's defaults.  A job through the scheduler sees the same.
TEST_F(E2e, SavedSettingsOfTheInstalledPpdApplyAndJobOptionsWin) {
  const std::string command = "SAVED START LABEL BLOCK 0123456789 ABCDEFGHIJ\r\n";
  const std::string encoded = Base64(command);
  ASSERT_GT(encoded.size(), 50u);
  std::string ppd = druvtest::ReadFile(PpdPath(kModels[0].ppd));
  ppd +=
      "*MivoAttrData Options: \"Darkness=3\"\n"
      "*MivoAttrData Options: \"PostAction=PeelOff\"\n"
      "*MivoAttrData Options: \"FeedOffset=7.2\"\n"
      "*MivoAttrData Options: \"LenStartLabel=" +
      std::to_string(command.size()) +
      "\"\n"
      // Split where no Base64 group ends: the pieces are joined, then decoded.
      "*MivoAttrData StartLabel0: \"StartLabel=" +
      encoded.substr(0, 50) +
      "\"\n"
      "*MivoAttrData StartLabel1: \"StartLabel=" +
      encoded.substr(50) + "\"\n";
  std::string ppd_path = work_.file("saved.ppd");
  druvtest::WriteFile(ppd_path, ppd);
  ASSERT_EQ(cups().AddQueue("druv-saved", ppd_path), "");

  // 1-bit, as the queue's default conversion takes.
  std::string raster = druvtest::RasterBytes(
      {druvtest::MakePage(druvtest::MakeHeader(406, 203, 1, 203, 203, 144, 72), 0)});
  struct Case {
    const char *options;
    const char *density;
    const char *offset;
  } cases[] = {{"", "DENSITY 3", "OFFSET 0.100"},
               {"Darkness=12 FeedOffset=14.4", "DENSITY 12", "OFFSET 0.200"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    druvtest::TempDir tmp;
    druvtest::RunResult r = RunFilter("druv-saved", c.options, raster, tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Readback back = Read(r.out, 203);
    EXPECT_TRUE(HasLine(back, c.density)) << Joined(back.setup_lines);
    EXPECT_TRUE(HasLine(back, c.offset)) << Joined(back.setup_lines);
    EXPECT_TRUE(HasLine(back, "SET PEEL ON")) << Joined(back.setup_lines);
    EXPECT_NE(r.out.find("CLS\r\n" + command + "BITMAP 0,0,51,203,1,"), std::string::npos);
    // Neither the fetched copies of the PPD nor the spool stay behind.
    EXPECT_TRUE(tmp.entries().empty()) << tmp.entries().front();
  }

  int job = 0;
  JobOutcome out = PrintPostScript("druv-saved", QuadrantPages(144, 72, {1}), {}, &job);
  ASSERT_EQ(out.state, kCompleted) << Explain(out, job);
  Readback back = Read(out.data, 203);
  EXPECT_TRUE(HasLine(back, "DENSITY 3")) << Joined(back.setup_lines);
  EXPECT_TRUE(HasLine(back, "SET PEEL ON")) << Joined(back.setup_lines);
  EXPECT_NE(out.data.find("CLS\r\n" + command + "BITMAP "), std::string::npos);
}

#ifdef DRUV_SETTINGS_BINARY
// A StartLabel block saved into a queue's PPD with druv-settings and
// installed again with lpadmin follows every CLS of a printed job.
TEST_F(E2e, BlockSavedWithTheSettingsToolFollowsEveryClear) {
  // A queue of its own: its PPD is changed for good.
  const std::string queue = "druv-tool";
  ASSERT_EQ(cups().AddQueue(queue, PpdPath(kModels[0].ppd)), "");
  const std::string ppd = work_.file("queue.ppd");
  druvtest::WriteFile(ppd, druvtest::ReadFile(cups().dir() + "/root/ppd/" + queue + ".ppd"));
  const std::string block = "SOUND 1,100\r\n";
  druvtest::RunResult tool =
      druvtest::Run({DRUV_SETTINGS_BINARY, "command", ppd, "StartLabel", "--text", block});
  ASSERT_EQ(tool.status, 0) << tool.err;
  druvtest::RunResult admin = cups().Client("lpadmin", {"-p", queue, "-P", ppd});
  ASSERT_EQ(admin.status, 0) << admin.err;

  int job = 0;
  JobOutcome out = PrintPostScript(queue, QuadrantPages(144, 72, {1, 2, 3}), {}, &job);
  ASSERT_EQ(out.state, kCompleted) << Explain(out, job);
  std::size_t clears = 0;
  for (std::size_t at = out.data.find("CLS\r\n"); at != std::string::npos;
       at = out.data.find("CLS\r\n", at + 1)) {
    ++clears;
    EXPECT_EQ(out.data.compare(at + 5, block.size(), block), 0) << "label " << clears;
  }
  EXPECT_EQ(clears, 3u);
}
#endif

TEST_F(E2e, QueueUnknownToTheSchedulerFailsAtStartUp) {
  Queue(kModels[0]);  // the scheduler has queues, just not this one
  druvtest::TempDir tmp;
  std::string raster = druvtest::RasterBytes(
      {druvtest::MakePage(druvtest::MakeHeader(406, 203, 8, 203, 203, 144, 72), 0)});
  druvtest::RunResult r = RunFilter("druv-no-such-queue", "", raster, tmp.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("ERROR: ERROR in InitCupsOptions"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// The head's real maximum: a page wider than a 2-inch head allows becomes a
// label of the first PageSize choice; one within it stays as it is.
TEST_F(E2e, PagesBeyondTheHeadsMaximumTakeTheFirstLabelSize) {
  const Model &model = kModels[0];
  std::string queue = Queue(model);
  struct Case {
    unsigned w_pt, h_pt;
    const char *size;
    int width_bytes, height;
    bool substituted;
  } cases[] = {{288, 432, "SIZE 2.000,1.000", 51, 203, true},
               {162, 216, "SIZE 2.250,3.000", 57, 609, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    unsigned w = c.w_pt * 203 / 72, h = c.h_pt * 203 / 72;
    std::string raster = druvtest::RasterBytes(
        {druvtest::MakePage(druvtest::MakeHeader(w, h, 1, 203, 203, c.w_pt, c.h_pt), 255)});
    druvtest::TempDir tmp;
    druvtest::RunResult r = RunFilter(queue, "", raster, tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    Readback back = Read(r.out, 203);
    EXPECT_TRUE(HasLine(back, c.size)) << Joined(back.setup_lines);
    ASSERT_EQ(back.job.labels.size(), 1u);
    EXPECT_EQ(back.job.labels[0].bitmaps.at(0).width_bytes, c.width_bytes);
    EXPECT_EQ(back.job.labels[0].bitmaps.at(0).height, c.height);
    EXPECT_EQ(r.err.find("Out PageSize to 406x203 (pixel)") != std::string::npos, c.substituted)
        << r.err;
  }
}

// The job's attributes as the scheduler reports them.
int JobInteger(const Scheduler &cups, int job, const char *name) {
  http_t *http = httpConnect2(cups.socket().c_str(), 0, nullptr, AF_UNSPEC, HTTP_ENCRYPTION_NEVER,
                              1, 10000, nullptr);
  if (!http) {
    return -1;
  }
  ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
  const std::string uri = "ipp://localhost/jobs/" + std::to_string(job);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri.c_str());
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
               cupsUser());
  ipp_t *response = cupsDoRequest(http, request, "/");
  int value = -1;
  if (ipp_attribute_t *attr =
          response ? ippFindAttribute(response, name, IPP_TAG_INTEGER) : nullptr) {
    value = ippGetInteger(attr, 0);
  }
  ippDelete(response);
  httpClose(http);
  return value;
}

// The filter's "PAGE:" lines count each label as it is sent, with its PRINT
// count: the scheduler's impressions equal the labels printed, whether the
// copies are passes of the document or PRINT counts.
TEST_F(E2e, ImpressionsCompletedCountTheLabelsPrinted) {
  const Model &model = kModels[2];
  for (bool collate : {false, true}) {
    SCOPED_TRACE(collate ? "collated" : "uncollated");
    std::vector<std::string> args = {"-n", "2"};
    if (collate) {
      args.insert(args.end(), {"-o", "collate=true"});
    }
    int job = 0;
    JobOutcome out = PrintPostScript(Queue(model), QuadrantPages(288, 432, {0, 1, 2}), args, &job);
    ASSERT_EQ(out.state, kCompleted) << Explain(out, job);
    Readback back = Read(out.data, model.dpi);
    std::int64_t printed = 0;
    for (const druvstream::Label &label : back.job.labels) {
      printed += label.copies;
    }
    EXPECT_EQ(printed, 6);
    EXPECT_EQ(JobInteger(cups(), job, "job-impressions-completed"), printed) << cups().JobLog(job);
  }
}

// --- Cancelling ------------------------------------------------------------------------------

// The capture backend takes one byte and then holds: the filter has spooled
// the whole document and is blocked writing it.  Cancelling then must end
// the job as canceled and leave nothing in the filters' TMPDIR.
TEST_F(E2e, CancelledJobLeavesNoSpoolFileBehind) {
  std::string queue = Queue(kModels[2]);
  auto temp_files = [&] {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(cups().temp_dir())) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  };
  std::vector<std::string> before = temp_files();

  std::string pdf = work_.file("cancel.pdf");
  ASSERT_EQ(druve2e::MakePdf(QuadrantPages(288, 432, {0, 1, 2, 3}), pdf), "");
  std::string error;
  int job = cups().Print(queue, pdf, {"-o", "capture-hold=60"}, &error);
  ASSERT_NE(job, 0) << error;

  std::string holding = cups().dir() + "/capture/job-" + std::to_string(job) + ".holding";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(holding) && std::chrono::steady_clock::now() < deadline &&
         cups().JobState(job) < kCanceled) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(std::filesystem::exists(holding)) << cups().JobLog(job);
  // The filter's spool has no name even while the job runs: only the
  // process holds it.
  EXPECT_EQ(temp_files(), before);

  druvtest::RunResult r = cups().Client("cancel", {std::to_string(job)});
  ASSERT_EQ(r.status, 0) << r.err;
  JobOutcome out = cups().Wait(job, 30);
  EXPECT_EQ(out.state, kCanceled) << Explain(out, job);
  // The filter removes its spool as it ends; the scheduler may report the
  // job canceled a moment before.
  druve2e::WaitForDirectory(cups().temp_dir(), [&] { return temp_files() == before; });
  EXPECT_EQ(temp_files(), before) << cups().JobLog(job);
  // The backend copies on what the filter still sends (the label it was
  // writing), as a printer's backend does: it leaves no part behind, and a
  // capture holds whole labels only.
  const std::string part = cups().dir() + "/capture/.job-" + std::to_string(job) + ".part";
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  while (std::filesystem::exists(part) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(std::filesystem::exists(part)) << cups().JobLog(job);
  if (std::filesystem::exists(cups().capture_file(job))) {
    const druvstream::Job back = druvstream::Inspect(druvtest::ReadFile(cups().capture_file(job)));
    EXPECT_TRUE(back.ok()) << back.problems.front().message;
  }
}

// --- Installation ----------------------------------------------------------------------------

// cmake --install puts the filter and the PPDs where CUPS looks: lpinfo -m
// lists the models and lpadmin -m makes a queue from one of them.
TEST(E2eInstall, InstalledPpdsAreListedAndMakeQueues) {
  std::string missing = druve2e::MissingTools();
  if (!missing.empty()) {
    GTEST_SKIP() << "CUPS scheduler or cups-filters " << missing;
  }
  druvtest::TempDir stage;
  // The scheduler's driver helper runs as its own user and reads the models.
  ASSERT_EQ(chmod(stage.path().c_str(), 0755), 0);
  druvtest::RunResult r =
      druvtest::Run({DRUV_CMAKE_COMMAND, "--install", DRUV_BUILD_DIR, "--component", "driver"},
                    {{"DESTDIR", stage.path()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  std::string filter, models;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(stage.path())) {
    const std::filesystem::path &p = entry.path();
    if (p.filename() == "rastertodruv" && p.parent_path().filename() == "filter") {
      filter = p.string();
    } else if (p.filename() == "druv4203.ppd" && p.parent_path().filename() == "druv" &&
               p.parent_path().parent_path().filename() == "model") {
      models = p.parent_path().string();
    }
  }
  ASSERT_NE(filter, "") << r.out;
  ASSERT_NE(models, "") << r.out;
  struct stat st {};
  ASSERT_EQ(stat(filter.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  Scheduler cups(filter, models);
  ASSERT_TRUE(cups.ok()) << cups.error();
  r = cups.Client("lpinfo", {"-m"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char *line :
       {"druv/druv2203.ppd DRUV Generic 2in 203dpi", "druv/druv2300.ppd DRUV Generic 2in 300dpi",
        "druv/druv4203.ppd DRUV Generic 4in 203dpi", "druv/druv4300.ppd DRUV Generic 4in 300dpi"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  r = cups.Client("lpadmin", {"-p", "druv-installed", "-E", "-v",
                              "capture:" + cups.dir() + "/capture", "-m", "druv/druv4203.ppd"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = cups.Client("lpstat", {"-p", "druv-installed"});
  EXPECT_NE(r.out.find("printer druv-installed is idle"), std::string::npos) << r.out << r.err;
}

}  // namespace
