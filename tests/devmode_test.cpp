// Option catalogue, applying options to the DEVMODE, and option collection.
#include "devmode.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cups_table.h"
#include "driver.h"
#include "druv.h"
#include "druv/common.h"
#include "job.h"
#include "output.h"
#include "rastertodruv.h"
#include "test_util.h"

namespace {

using druvtest::CaptureStderr;

// ---- PPD text ------------------------------------------------------------

std::string FixturePath(const std::string &name) {
  return std::string(DRUV_TEST_SOURCE_DIR) + "/fixtures/settings/" + name;
}

std::string Fixture(const std::string &name) { return druvtest::ReadFile(FixturePath(name)); }

// The name is what a job option or a default line refers to, and the code is the text between the
// quotes of the choice's PPD line. Ui writes both as they are, so a double quote inside the code
// would end the PPD string early. An empty code is allowed and is used where just the name
// matters.
struct Choice {
  std::string name;
  std::string code;
};

// A PickOne option with its default and choices.
std::string Ui(const std::string &keyword, const std::string &def,
               const std::vector<Choice> &choices) {
  std::ostringstream out;
  // The default is written without comparing it with the choices. Tests use this to pass a name
  // such as "Bogus", which makes an option that has no marked choice until a job names an offered
  // one. The choices keep the order of the vector, and the tests' expected choice indexes depend
  // on that order.
  out << "*OpenUI *" << keyword << ": PickOne\n*Default" << keyword << ": " << def << "\n";
  for (const Choice &c : choices) {
    // The code may contain newlines, since a quoted PPD value can run over several lines. The test
    // with a 344-character code needs this to get past the PPD line limit.
    out << "*" << keyword << " " << c.name << ": \"" << c.code << "\"\n";
  }
  out << "*CloseUI: *" << keyword << "\n";
  return out.str();
}

// Both dimensions are whole points of 1/72 inch, so 288 x 432 is a label of 4 x 6 inches.
struct Size {
  std::string name;
  int width;
  int length;
};

// "PageSize" with its dimensions; with `custom` the custom size is declared
// first, so that "Custom" is the first choice.
std::string PageSizes(const std::string &def, const std::vector<Size> &sizes, bool custom = false) {
  // The dimension and area lines go straight to the stream while the choices are gathered in a
  // vector, so one loop over the sizes feeds both parts. The result is the custom block if asked
  // for, then the dimensions, then the "PageSize" option with its choices in the same order as the
  // sizes.
  std::ostringstream out;
  if (custom) {
    // The custom size may range from 36 to 576 points in width and from 36 to 3600 in height, that
    // is 0.5 to 8 and 0.5 to 50 inches. A job's "Custom.100x200" fits in that range. The offsets
    // and the orientation are pinned to 0 by giving them equal minimum and maximum.
    out << "*MaxMediaWidth: \"576\"\n*MaxMediaHeight: \"3600\"\n*HWMargins: 0 0 0 0\n"
           "*CustomPageSize True: \"pop pop pop <</PageSize[5 -2 roll]>>setpagedevice\"\n"
           "*ParamCustomPageSize Width: 1 points 36 576\n"
           "*ParamCustomPageSize Height: 2 points 36 3600\n"
           "*ParamCustomPageSize WidthOffset: 3 points 0 0\n"
           "*ParamCustomPageSize HeightOffset: 4 points 0 0\n"
           "*ParamCustomPageSize Orientation: 5 int 0 0\n";
  }
  std::vector<Choice> choices;
  for (const Size &s : sizes) {
    choices.push_back({s.name, "<</PageSize[" + std::to_string(s.width) + " " +
                                   std::to_string(s.length) + "]>>setpagedevice"});
    // libcups takes the width and length of a size from this line and not from the choice's code.
    // The current paper size that the tests read back, and the limits derived from it, therefore
    // come from here. The imageable area below covers the full page, so there are no margins to
    // account for.
    out << "*PaperDimension " << s.name << ": \"" << s.width << " " << s.length << "\"\n";
    out << "*ImageableArea " << s.name << ": \"0 0 " << s.width << " " << s.length << "\"\n";
  }
  return out.str() + Ui("PageSize", def, choices);
}

// One printer-saved setting attribute.
std::string Saved(const std::string &specifier, const std::string &value) {
  // The specifier decides how a setting is read: "Options" holds a whole name=value pair, while a
  // command keyword with a number, such as "StartJob0", holds one piece of a longer text. The
  // value goes between the quotes unchanged, so it may hold a newline but not a double quote.
  return "*MivoAttrData " + specifier + ": \"" + value + "\"\n";
}

// A whole PPD of these lines.
std::string Ppd(const std::string &body) { return druvtest::MinimalPpd({}, body); }

// The usual base for tests that need a page size. With one size and no custom block its choice has
// index 0, and the limits that depend on the page become 288 points across and 432 points along.
const std::string kLabel4x6 = PageSizes("w288h432", {{"w288h432", 288, 432}});

// ---- CUPS through the table ----------------------------------------------

struct Table {
  // Ties filling the function table to releasing it. Copying is deleted because two copies would
  // both pass their contents to FreeCupsLibrary. A test may replace single entries after
  // construction, which is how the PPD fetch and the language calls are faked while the rest stays
  // real.
  Table() { druvtest::FillWithLinkedCups(&cups); }
  ~Table() { FreeCupsLibrary(&cups); }
  Table(const Table &) = delete;
  Table &operator=(const Table &) = delete;
  CupsLibrary cups;
};

// A PPD written to a temporary file and opened with the real libcups.
class OpenedPpd {
 public:
  // A text that libcups cannot read leaves the pointer null without reporting it here, so callers
  // check get() before using it. Option and choice pointers obtained from the PPD belong to it and
  // end with this object.
  explicit OpenedPpd(const std::string &text) {
    const std::string path = dir_.file("test.ppd");
    druvtest::WriteFile(path, text);
    ppd_ = ppdOpenFile(path.c_str());
  }
  ~OpenedPpd() {
    // The destructor body runs before the members are destroyed, so the PPD is closed while its
    // temporary directory still exists. The null check covers a text that libcups refused.
    if (ppd_) {
      ppdClose(ppd_);
    }
  }
  OpenedPpd(const OpenedPpd &) = delete;
  OpenedPpd &operator=(const OpenedPpd &) = delete;
  ppd_file_t *get() const { return ppd_; }

 private:
  druvtest::TempDir dir_;
  ppd_file_t *ppd_ = nullptr;
};

// The scheduler's side of cupsGetPPD: every call for the served queue hands
// out a fresh temporary copy of the queue's PPD text.
struct ServedQueue {
  // The number of paths handed out so far also numbers the next copy: the first call writes
  // copy0.ppd and the second copy1.ppd. Distinct names let a test tell two fetches apart and check
  // the removal of both copies.
  std::string name;
  std::string text;
  druvtest::TempDir dir;
  std::vector<std::string> handed;  // paths of the copies, in order
};

// The table entry is a plain function pointer with no room for user data, so the fake finds its
// queue through this global. Null means that no queue is served.
ServedQueue *g_served = nullptr;

const char *FakeGetPPD(const char *name) {
  // An unknown queue gets null, as from a scheduler that has no PPD for it. Nothing is recorded in
  // that case, so a failed fetch does not raise the count of copies that tests compare.
  if (!g_served || !name || g_served->name != name) {
    return nullptr;
  }
  // The path is static so that the returned pointer outlives the call, which is also how the real
  // cupsGetPPD hands out its file name. The next call overwrites it, so a caller that needs the
  // name longer has to copy it.
  static std::string path;
  path = g_served->dir.file("copy" + std::to_string(g_served->handed.size()) + ".ppd");
  druvtest::WriteFile(path, g_served->text);
  g_served->handed.push_back(path);
  return path.c_str();
}

// Serves one queue for as long as the object lives. The global points at a member of this object,
// so copying is deleted: a copy would have its own record that the fake does not fill. Two objects
// must not overlap, because the second takes over the global and the first to be destroyed clears
// it.
class Serve {
 public:
  Serve(const std::string &name, const std::string &text) {
    queue_.name = name;
    queue_.text = text;
    g_served = &queue_;
  }
  ~Serve() { g_served = nullptr; }
  Serve(const Serve &) = delete;
  Serve &operator=(const Serve &) = delete;
  const ServedQueue &queue() const { return queue_; }

  // True when none of the handed-out copies is left on disk.
  bool CopiesRemoved() const {
    // A path that stat cannot reach counts as removed. With no copies handed out the answer is
    // also true, so tests that rely on it check the number of copies as well.
    struct stat st;
    for (const std::string &path : queue_.handed) {
      if (stat(path.c_str(), &st) == 0) {
        return false;
      }
    }
    return true;
  }

 private:
  ServedQueue queue_;
};

// The records compared are zero-filled first, padding included.
bool SameRecord(const DEVMODE &a, const DEVMODE &b) {
  // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): see above.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every line of a log text.
std::vector<std::string> Lines(const std::string &text) {
  // getline drops the line ends and adds no empty line for a final newline, so "a\nb\n" gives two
  // lines. An empty line in the middle is kept, and it then fails the prefix check in
  // ExpectOnlyWarnings.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Log lines must each carry a level prefix of their own; text from outside
// must never have started a line.
void ExpectOnlyWarnings(const std::string &err, std::size_t count) {
  // The count is checked with EXPECT, so the prefixes are still tested when the number is wrong.
  // If foreign text with a newline got through unchanged, it would add a line and lack the prefix,
  // and so fail both checks. A count of 0 demands an empty log.
  const std::vector<std::string> lines = Lines(err);
  EXPECT_EQ(lines.size(), count) << err;
  for (const std::string &line : lines) {
    // Searching backwards from position 0 can match just at the start, which makes this a prefix
    // test.
    EXPECT_EQ(line.rfind("WARNING: ", 0), 0u) << line;
  }
}

// ---- Applying options with a real PPD ------------------------------------

struct Applied {
  // The width and height are copies of the job context's current paper size, taken right after the
  // call. The context is shared by the tests and reset later, so a test could not read them from
  // there once another call has run.
  short result = 0;
  DEVMODE dm = {};
  float width = 0;
  float height = 0;
  std::string err;
};

// SetDevmodeFromOptions on a fresh record, with the PPD text opened by
// libcups and the job options parsed by it.
Applied Apply(const std::string &ppd_text, const std::string &job_options) {
  Table table;
  OpenedPpd ppd(ppd_text);
  EXPECT_NE(ppd.get(), nullptr);
  // cupsParseOptions adds to an existing list, so it must be given a null list together with a
  // count of 0. The list stays allocated until after the capture, since the call under test reads
  // it.
  cups_option_t *options = nullptr;
  const int count = cupsParseOptions(job_options.c_str(), 0, &options);
  // The paper size lives in the shared job context. Without this reset, a size left by an earlier
  // call would set the limits of a PPD that has no "PageSize", and the tests that expect limits of
  // 0 would fail.
  ResetCurrentPaperSize(druv::FilterJobContext());
  Applied applied;
  // Padding too, as the filter's zero-filled instance has it: the records
  // are compared byte for byte, and "= {}" need not clear padding.
  std::memset(&applied.dm, 0, sizeof applied.dm);
  applied.err = CaptureStderr([&] {
    applied.result = SetDevmodeFromOptions(druv::FilterJobContext(), &table.cups, ppd.get(),
                                           &applied.dm, count, options);
  });
  applied.width = druv::FilterJobContext().paper_width;
  applied.height = druv::FilterJobContext().paper_length;
  cupsFreeOptions(count, options);
  return applied;
}

// ---- Start-up through bInitCupsOptions -----------------------------------

struct Started {
  // What the instance held after start-up, copied out so that it can be compared once the instance
  // is gone. The options become a map, which makes lookups by name easy but drops their order. The
  // number of fetches is the number of PPD copies handed out, and failed fetches are not in it.
  short result = 0;
  DEVMODE dm = {};
  bool ppd_open = false;
  std::map<std::string, std::string> options;
  std::size_t fetches = 0;
  bool copies_removed = false;
  std::string err;
};

// bInitCupsOptions for the queue "label" (served with ppd_text when it is
// given) as the driver instance calls it, then the instance's release.
Started Start(const std::optional<std::string> &ppd_text, const std::string &job_options,
              const std::string &copies = "1", const char *printer = "label") {
  // The optional is filled in place because Serve cannot be copied. Left empty, it leaves no queue
  // served, and each fetch made during start-up returns null.
  std::optional<Serve> serve;
  if (ppd_text) {
    serve.emplace("label", *ppd_text);
  }
  // The record inside the instance must start with zero bytes throughout, padding included,
  // because tests compare it with memcmp. calloc gives that, and it also makes the PPD and option
  // pointers start as null.
  auto *pdev = static_cast<PDEV *>(std::calloc(1, sizeof(PDEV)));
  pdev->job = &druv::FilterJobContext();
  druvtest::FillWithLinkedCups(&pdev->cups);
  // Set after the table has been filled, so that the filling does not put the real scheduler call
  // back in its place.
  pdev->cups.cupsGetPPD = &FakeGetPPD;
  pdev->printer = printer ? strdup(printer) : nullptr;

  // The argument order of a CUPS filter: program, job id, user, title, copies, options. The copies
  // come as their own text and may therefore disagree with a "copies" entry in the options. No
  // file name follows, as when a filter reads its input from standard input.
  std::vector<std::string> args = {"rastertodruv", "7", "user", "title", copies, job_options};
  // The pointers refer to the characters of the strings in args, so that vector must not change
  // from here until the call has returned. The closing null matches what main receives.
  std::vector<char *> argv;
  for (std::string &arg : args) {
    argv.push_back(arg.data());
  }
  argv.push_back(nullptr);

  ResetCurrentPaperSize(druv::FilterJobContext());
  Started started;
  started.err = CaptureStderr([&] { started.result = bInitCupsOptions(pdev, argv.data()); });
  started.dm = pdev->dm;
  started.ppd_open = pdev->ppd != nullptr;
  // Names and values are copied into strings here because the list belongs to the instance, which
  // DrvDisable releases further down. Anything a test needs from it has to be read before that
  // call.
  for (int i = 0; i < pdev->num_options; ++i) {
    started.options[pdev->options[i].name] = pdev->options[i].value;
  }
  // With no queue served there is no copy that could be left over, so the answer starts as true.
  // It is replaced by the real check when a queue exists. That check runs before the release, so
  // it shows that the copies are gone while the instance still has its PPD open.
  started.copies_removed = true;
  if (serve) {
    started.fetches = serve->queue().handed.size();
    started.copies_removed = serve->CopiesRemoved();
  }
  DrvDisable(pdev);
  return started;
}

// GetPrinterOptions for a queue served with ppd_text.
std::map<std::string, std::string> SavedSettings(const std::string &ppd_text,
                                                 std::string *err = nullptr) {
  // Calls the collecting step on its own, so the result holds the printer-saved settings without
  // the job's options or the start-up defaults. The single fetch and the removal of its copy are
  // checked here for each test that uses this helper.
  Serve serve("label", ppd_text);
  Table table;
  table.cups.cupsGetPPD = &FakeGetPPD;
  cups_option_t *options = nullptr;
  int count = 0;
  const std::string log = CaptureStderr(
      [&] { count = GetPrinterOptions(druv::FilterJobContext(), "label", &options, &table.cups); });
  if (err) {
    *err = log;
  }
  EXPECT_EQ(serve.queue().handed.size(), 1u);
  EXPECT_TRUE(serve.CopiesRemoved());
  std::map<std::string, std::string> settings;
  // The map makes comparison independent of the list's order. If the list held a name twice, the
  // later entry would be the one seen.
  for (int i = 0; i < count; ++i) {
    settings[options[i].name] = options[i].value;
  }
  cupsFreeOptions(count, options);
  return settings;
}

// Tests that set the current paper size start from none and leave none.
class OptionIndex : public testing::Test {
 protected:
  // These tests call the lookup directly with the shared job context and change its paper size.
  // The reset at both ends keeps them from depending on earlier tests and keeps their sizes out of
  // later ones.
  void SetUp() override { ResetCurrentPaperSize(druv::FilterJobContext()); }
  void TearDown() override { ResetCurrentPaperSize(druv::FilterJobContext()); }
};

// ======== Option catalogue ================================================

TEST(Catalogue, RowsAreTheKeywordsAndIdentifiersInTableOrder) {
  // The order is part of what is tested and is not numeric: 403, 405, 407, 409 and 411 come before
  // 404, 406, 408 and 410. The spelling "AdjustHoriaontal" is the catalogue's own keyword, so
  // saved settings and job options that use it depend on its staying as it is.
  const std::vector<std::pair<int, std::string>> rows = {
      {1, "PageSize"},
      {6, "MirrorImage"},
      {7, "NegativeImage"},
      {8, "Orientation"},
      {101, "MediaMethod"},
      {102, "PaperType"},
      {103, "MarkHeight"},
      {104, "MarkOffset"},
      {105, "PostAction"},
      {106, "Occurrence"},
      {107, "Interval"},
      {108, "FeedOffset"},
      {109, "VerticalOffset"},
      {150, "ColorOption"},
      {201, "PrintSpeed"},
      {202, "Darkness"},
      {203, "DirectBuffer"},
      {204, "StoredGraphics"},
      {205, "Resolution"},
      {206, "XResolution"},
      {207, "YResolution"},
      {301, "AdjustHoriaontal"},
      {302, "AdjustVertical"},
      {403, "FunctionCharacter"},
      {405, "StartJob"},
      {407, "StartLabel"},
      {409, "EndLabel"},
      {411, "EndJob"},
      {404, "LenStartJob"},
      {406, "LenStartLabel"},
      {408, "LenEndLabel"},
      {410, "LenEndJob"},
      {450, "OriStartJob"},
      {451, "OriStartLabel"},
      {452, "OriEndLabel"},
      {453, "OriEndJob"},
      {601, "OptionDisplayUnit"},
  };
  // This is an ASSERT because the loop below indexes the table by the expected rows. With a
  // shorter table, going on would read past its end.
  ASSERT_EQ(g_mivo_options_num, 37);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(g_mivo_options[i].id, rows[i].first) << "row " << i + 1;
    EXPECT_STREQ(g_mivo_options[i].name, rows[i].second.c_str()) << "row " << i + 1;
  }
}

TEST(Catalogue, KeywordLookupIsExact) {
  // An identifier of 0 stands for "not found", and the lookup by row must then return null. Both
  // spellings of the horizontal adjustment lead to 301, but the lower-case form of the second
  // spelling finds nothing, so the extra spelling is compared as strictly as the rest.
  const std::pair<const char *, int> cases[] = {
      {"Darkness", 202},
      {"darkness", 0},
      {"DARKNESS", 0},
      {"Darknes", 0},
      {"Darkness ", 0},
      {"AdjustHoriaontal", 301},
      {"AdjustHorizontal", 301},
      {"adjusthorizontal", 0},
      {"XResolution", 206},
      {"YResolution", 207},
      {"OptionDisplayUnit", 601},
      {"PageRegion", 0},
      {"", 0},
      {nullptr, 0},
  };
  for (const auto &[name, id] : cases) {
    SCOPED_TRACE(name ? name : "(null)");
    EXPECT_EQ(GetOptionIDByName(name), id);
    const MivoOption *row = GetOptionTypeByName(name);
    if (id == 0) {
      EXPECT_EQ(row, nullptr);
    } else {
      ASSERT_NE(row, nullptr);
      EXPECT_EQ(row->id, id);
      // The second spelling finds the catalogue's own row.
      EXPECT_STREQ(row->name, id == 301 ? "AdjustHoriaontal" : name);
    }
  }
}

TEST(Catalogue, NameByIdentifierFillsTheBufferOnlyWhenFound) {
  // 18 bytes are just enough for the longest names looked up here: "OptionDisplayUnit" and
  // "FunctionCharacter" have 17 characters each, plus the terminating zero. A longer name in the
  // catalogue would need larger buffers wherever this function is called.
  char buffer[18];
  std::memset(buffer, 'x', sizeof buffer);
  EXPECT_EQ(get_option_name_byID(buffer, 601), -1);
  EXPECT_STREQ(buffer, "OptionDisplayUnit");
  EXPECT_EQ(get_option_name_byID(buffer, 403), -1);
  EXPECT_STREQ(buffer, "FunctionCharacter");

  // None of these identifiers is in the table, although 402 and 454 lie next to ones that are. The
  // function reports 0 and must leave the buffer alone. It is compared with an explicit length,
  // because a buffer full of 'x' has no terminating zero.
  for (int id : {0, 2, 402, 454, -1}) {
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(get_option_name_byID(buffer, id), 0) << id;
    EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, 'x')) << id;
  }
}

TEST(Catalogue, ChoiceNumbers) {
  struct Case {
    int id;
    const char *choice;
    int number;
  };
  // Choice names are compared with their letter case, and an unknown name gives the option's
  // fallback: 0 for the lists shown, 203 for a resolution. A null resolution gives 0 instead,
  // which the start-up later replaces with 300. A print speed is read as a leading number and held
  // to the range of int, so 99999999999 becomes 2147483647. Darkness is not handled by this
  // function and gives 0 even for "8".
  const Case cases[] = {
      {101, "Normal", 0},
      {101, "Direct", 1},
      {101, "Transfer", 2},
      {101, "direct", 0},
      {102, "LabelGaps", 0},
      {102, "LabelMark", 1},
      {102, "Continue", 2},
      {102, "Other", 0},
      {105, "None", 0},
      {105, "TearOff", 1},
      {105, "PeelOff", 2},
      {105, "Cut", 3},
      {105, "PartialCut", 4},
      {105, "cut", 0},
      {106, "Every", 0},
      {106, "Copies", 1},
      {106, "Job", 2},
      {106, "Specified", 3},
      {106, "Once", 0},
      {150, "None", 1},
      {150, "Halftone", 2},
      {150, "Raster", 0},
      {203, "Auto", 0},
      {203, "8bit", 1},
      {203, "Rel", 2},
      {203, "Disable", 3},
      {203, "8Bit", 0},
      {204, "Auto", 0},
      {204, "Pcx", 1},
      {204, "PCX", 0},
      {205, "203dpi", 203},
      {205, "300dpi", 300},
      {205, "600dpi", 600},
      {205, "1200dpi", 203},
      {205, "", 203},
      {205, nullptr, 0},
      {201, "35", 35},
      {201, " \t35", 35},
      {201, "+35", 35},
      {201, "-5", -5},
      {201, "35ips", 35},
      {201, "fast", 0},
      {201, "", 0},
      {201, nullptr, 0},
      {201, "99999999999", 2147483647},
      {201, "-99999999999", -2147483647 - 1},
      {202, "8", 0},
      {1, "w288h432", 0},
      {999, "Cut", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(GetItemIndexByValue(c.id, c.choice), c.number)
        << c.id << " \"" << (c.choice ? c.choice : "(null)") << "\"";
  }
}

// ======== Applying one option =============================================

TEST(SetDevmodeFromOption, StoresEachIdentifierWithItsBit) {
  using Field = double (*)(const DEVMODE &);
  // The bits are compared with the whole field mask, so a case also fails when a bit other than
  // the expected one is set. An expected 0 marks options that store a value without announcing it
  // in dmFields.
  struct Case {
    int id;
    const char *value;
    Field field;
    double expected;
    std::uint32_t bits;
  };
  // The accessors turn integer and float fields alike into double, so one table can serve them.
  // The conversion loses nothing, and the fractions used, such as 2.5 and -7.25, have exact binary
  // forms, so the values can be compared for equality.
  const Field mirror = [](const DEVMODE &d) -> double { return d.dmMirrorImage; };
  const Field negative = [](const DEVMODE &d) -> double { return d.dmNegativeImage; };
  const Field orientation = [](const DEVMODE &d) -> double { return d.dmOrientation; };
  const Field method = [](const DEVMODE &d) -> double { return d.dmMediaMethod; };
  const Field type = [](const DEVMODE &d) -> double { return d.dmMediaType; };
  const Field gap = [](const DEVMODE &d) -> double { return d.dmGapHeight; };
  const Field offset = [](const DEVMODE &d) -> double { return d.dmGapOffset; };
  const Field action = [](const DEVMODE &d) -> double { return d.dmPostAction; };
  const Field occurrence = [](const DEVMODE &d) -> double { return d.dmOccurrence; };
  const Field interval = [](const DEVMODE &d) -> double { return d.dmCutInterval; };
  const Field feed = [](const DEVMODE &d) -> double { return d.dmFeedOffset; };
  const Field vertical = [](const DEVMODE &d) -> double { return d.dmVerticalOffset; };
  const Field color = [](const DEVMODE &d) -> double { return d.dmColorOption; };
  const Field speed = [](const DEVMODE &d) -> double { return d.dmPrintSpeed; };
  const Field darkness = [](const DEVMODE &d) -> double { return d.dmDarkness; };
  const Field buffer = [](const DEVMODE &d) -> double { return d.dmDirectBuffer; };
  const Field graphics = [](const DEVMODE &d) -> double { return d.dmStoredGriphics; };
  const Field horizontal = [](const DEVMODE &d) -> double { return d.dmAdjustHorizontal; };
  const Field adjust_v = [](const DEVMODE &d) -> double { return d.dmAdjustVertical; };
  const Field function = [](const DEVMODE &d) -> double { return d.dmFunctionCharacter; };
  const Field start_len = [](const DEVMODE &d) -> double { return d.dmCmdStartJobLength; };
  const Field metric = [](const DEVMODE &d) -> double { return d.dmMetric; };
  const Field paper = [](const DEVMODE &d) -> double { return d.dmPaperSize; };

  // Null and empty text mean different things. A null value takes the option's own default, for
  // example 20 for the speed, 1 for the interval and a space for the function character. An empty
  // text is read like other text, so the same speed becomes 0. For the mirror and negative images
  // just the exact word "False" switches them off, so even "false" gives 1.
  const Case cases[] = {
      {6, "False", mirror, 0, DM_MIRRORIMAGE},
      {6, "false", mirror, 1, DM_MIRRORIMAGE},
      {6, "True", mirror, 1, DM_MIRRORIMAGE},
      {6, "", mirror, 1, DM_MIRRORIMAGE},
      {6, nullptr, mirror, 0, DM_MIRRORIMAGE},
      {7, "False", negative, 0, DM_NEGATIVEIMAGE},
      {7, "True", negative, 1, DM_NEGATIVEIMAGE},
      {7, nullptr, negative, 0, DM_NEGATIVEIMAGE},
      {8, "3", orientation, 3, DM_ORIENTATION},
      {8, "4", orientation, 4, DM_ORIENTATION},
      {8, "5", orientation, 1, DM_ORIENTATION},
      {8, "0", orientation, 1, DM_ORIENTATION},
      {8, "portrait", orientation, 1, DM_ORIENTATION},
      {8, nullptr, orientation, 1, DM_ORIENTATION},
      {101, "Transfer", method, 2, DM_MEDIAMETHOD},
      {101, nullptr, method, 0, DM_MEDIAMETHOD},
      {102, "LabelMark", type, 1, DM_MEDIATYPE},
      {102, "Bogus", type, 0, DM_MEDIATYPE},
      {103, "2.5", gap, 2.5, DM_GAPHEIGHT},
      {103, " 100abc", gap, 100, DM_GAPHEIGHT},
      {103, "tall", gap, 0, DM_GAPHEIGHT},
      {103, "nan", gap, 0, DM_GAPHEIGHT},
      {103, nullptr, gap, 0, DM_GAPHEIGHT},
      {104, "-10", offset, -10, DM_GAPOFFSET},
      {105, "PartialCut", action, 4, DM_POSTACTION},
      {105, "cut", action, 0, DM_POSTACTION},
      {106, "Specified", occurrence, 3, DM_OCCURRENCE},
      {107, "5", interval, 5, DM_CUTINTERVAL},
      {107, "", interval, 0, DM_CUTINTERVAL},
      {107, nullptr, interval, 1, DM_CUTINTERVAL},
      {108, "-80", feed, -80, DM_FEEDOFFSET},
      {109, "1.5", vertical, 1.5, DM_VERTICALOFFSET},
      {150, "None", color, 1, 0},
      {150, "Halftone", color, 2, 0},
      {150, nullptr, color, 0, 0},
      {201, "35", speed, 35, DM_PRINTSPEED},
      {201, nullptr, speed, 20, DM_PRINTSPEED},
      {201, "", speed, 0, DM_PRINTSPEED},
      {202, "8", darkness, 8, DM_DARKNESS},
      {202, nullptr, darkness, 1, DM_DARKNESS},
      {203, "Rel", buffer, 2, DM_DIRECTBUFFER},
      {204, "Pcx", graphics, 1, DM_STOREDGRAPHICS},
      {301, "500", horizontal, 500, DM_ADJUSTHORIZONTAL},
      {302, "-7.25", adjust_v, -7.25, DM_ADJUSTVERTICAL},
      {403, "~abc", function, '~', DM_FUNCTIONCHARACTER},
      {403, "", function, 0, DM_FUNCTIONCHARACTER},
      {403, nullptr, function, ' ', DM_FUNCTIONCHARACTER},
      {404, "6", start_len, 6, 0},
      {404, nullptr, start_len, 0, 0},
      {601, "MM", metric, 1, 0},
      {601, "mm", metric, 0, 0},
      {601, "INCH", metric, 0, 0},
      {1, nullptr, paper, -1, 0},
  };
  Table table;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " \"" + (c.value ? c.value : "(null)") + "\"");
    // Each case starts from an empty record, so the bits seen come from this one call. There is no
    // PPD and no limit step here, which is why an adjustment of 500 is stored as 500. The limits
    // are applied later, when the options have been read and the page size is known.
    DEVMODE dm = {};
    EXPECT_EQ(
        SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, nullptr, &dm, c.id, c.value),
        -1);
    EXPECT_EQ(c.field(dm), c.expected);
    EXPECT_EQ(dm.dmFields, c.bits);
  }
}

TEST(SetDevmodeFromOption, IdentifiersWithoutAFieldChangeNothing) {
  struct Case {
    int id;
    const char *value;
  };
  // 206 and 207 are catalogue rows without a field in the record, while 0, 2 and 999 are no rows
  // at all. The last three are options that do have a field, but a null value leaves it untouched.
  // The call still returns -1, so the result does not tell a caller whether something was stored.
  const Case cases[] = {
      {206, "300"}, {207, "300"},   {2, "x"},       {0, "x"},
      {999, "5"},   {450, nullptr}, {453, nullptr}, {601, nullptr},
  };
  Table table;
  DEVMODE before = {};
  // The metric starts as 1 so that the null unit at the end of the table is a real test: if it
  // wrote the fallback 0, the comparison would fail.
  before.dmMetric = 1;
  for (const Case &c : cases) {
    DEVMODE dm = before;
    EXPECT_EQ(
        SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, nullptr, &dm, c.id, c.value),
        -1)
        << c.id;
    EXPECT_TRUE(SameRecord(dm, before)) << c.id;
  }
}

TEST(SetDevmodeFromOption, CommandTextsAreDecodedIntoTheirBlocks) {
  using Block = unsigned char[DM_CMD_SIZE];
  // A pointer to member picks the block, so one loop can cover the eight of them. The four with
  // 45x identifiers set no bit in dmFields, which the expected 0 records.
  struct Row {
    int id;
    Block DEVMODE::*block;
    std::uint32_t bit;
  };
  const Row rows[] = {
      {405, &DEVMODE::dmCmdStartJob, DM_CMDSTARTJOB},
      {407, &DEVMODE::dmCmdStartLabel, DM_CMDSTARTLABEL},
      {409, &DEVMODE::dmCmdEndLabel, DM_CMDENDLABEL},
      {411, &DEVMODE::dmCmdEndJob, DM_CMDENDJOB},
      {450, &DEVMODE::dmOriStartJob, 0},
      {451, &DEVMODE::dmOriStartLabel, 0},
      {452, &DEVMODE::dmOriEndLabel, 0},
      {453, &DEVMODE::dmOriEndJob, 0},
  };
  Table table;
  for (const Row &row : rows) {
    SCOPED_TRACE(row.id);
    DEVMODE dm = {};
    // The value is base64: "QUJD" decodes to "ABC" and "REVG" to "DEF", so 8 characters give 6
    // bytes.
    SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, nullptr, &dm, row.id, "QUJDREVG");
    EXPECT_STREQ(reinterpret_cast<const char *>(dm.*row.block), "ABCDEF");
    EXPECT_EQ(dm.dmFields, row.bit);

    // No value leaves the block as it was; the command's bit is set all the
    // same.
    std::memcpy(dm.*row.block, "kept", 5);
    // The first call has already set the bit. Clearing it shows that the call with no value sets
    // it again by itself.
    dm.dmFields = 0;
    SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, nullptr, &dm, row.id, nullptr);
    EXPECT_STREQ(reinterpret_cast<const char *>(dm.*row.block), "kept");
    EXPECT_EQ(dm.dmFields, row.bit);
  }
}

TEST(SetDevmodeFromOption, BlockLengthsAreHeldInsideTheBlock) {
  struct Case {
    int id;
    const char *value;
    std::uint16_t DEVMODE::*field;
    std::uint16_t expected;
    bool warns;
  };
  // A length is held to 0..1024, the size of the block it describes, and it must be held before it
  // is stored in 16 bits. 66560 is larger than a 16-bit field can hold, so storing it first would
  // lose the high part and with it the need for a warning. The number in the last case ends at the
  // newline, so 5000 is what gets held.
  const Case cases[] = {
      {404, "0", &DEVMODE::dmCmdStartJobLength, 0, false},
      {404, "1024", &DEVMODE::dmCmdStartJobLength, 1024, false},
      {404, "1025", &DEVMODE::dmCmdStartJobLength, 1024, true},
      {406, "5000", &DEVMODE::dmCmdStartLabelLength, 1024, true},
      {408, "-3", &DEVMODE::dmCmdEndLabelLength, 0, true},
      {410, "99999999999", &DEVMODE::dmCmdEndJobLength, 1024, true},
      {410, "-99999999999", &DEVMODE::dmCmdEndJobLength, 0, true},
      {410, "66560", &DEVMODE::dmCmdEndJobLength, 1024, true},  // 65 * 1024: 0 in 16 bits
      {404, "5000\nPPD: injected", &DEVMODE::dmCmdStartJobLength, 1024, true},
  };
  Table table;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    DEVMODE dm = {};
    const std::string err = CaptureStderr([&] {
      SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, nullptr, &dm, c.id, c.value);
    });
    EXPECT_EQ(dm.*c.field, c.expected);
    // A length sets no bit of its own; the bit belongs to the option that carries the command
    // text.
    EXPECT_EQ(dm.dmFields, 0u);
    ExpectOnlyWarnings(err, c.warns ? 1 : 0);
    if (c.warns) {
      // The expected name is taken from the catalogue by identifier, so the table of cases does
      // not have to repeat it. The warning has to name the option that was changed.
      char name[32] = {};
      get_option_name_byID(name, c.id);
      EXPECT_NE(err.find(name), std::string::npos) << err;
    }
  }
}

TEST(SetDevmodeFromOption, AnOverlongCommandTextKeeps1023BytesAndSaysSo) {
  Table table;
  std::string text;
  // This builds 342 groups of four characters, 1368 in total. Each group decodes to "ABC", so the
  // full text gives 342 * 3 = 1026 bytes, three more than the 1023 that fit beside the terminating
  // zero.
  for (int i = 0; i < 1368 / 4; ++i) {
    text += "QUJD";
  }
  struct Case {
    int id;
    std::size_t chars;
    const char *name;
  };
  // The third case is the boundary: 1364 characters are 341 groups, and 341 * 3 = 1023 bytes fit
  // exactly. It has no name because no warning is expected. The two longer cases cover a command
  // block and one of the 45x blocks.
  for (const Case c :
       {Case{405, 1368, "StartJob"}, Case{453, 1368, "OriEndJob"}, Case{411, 1364, nullptr}}) {
    SCOPED_TRACE(c.id);
    DEVMODE dm = {};
    const std::string value = text.substr(0, c.chars);
    const std::string err = CaptureStderr([&] {
      SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, nullptr, &dm, c.id,
                           value.c_str());
    });
    const unsigned char *block = c.id == 405   ? dm.dmCmdStartJob
                                 : c.id == 453 ? dm.dmOriEndJob
                                               : dm.dmCmdEndJob;
    EXPECT_EQ(std::strlen(reinterpret_cast<const char *>(block)), 1023u);
    // Byte 1020 is 340 * 3 and starts the last group of three, and byte 1022 ends it. With the
    // length of 1023 this shows that the kept text is the beginning of the decoded one, filled up
    // to the last usable byte.
    EXPECT_EQ(block[1020], 'A');
    EXPECT_EQ(block[1022], 'C');
    if (c.name) {
      ExpectOnlyWarnings(err, 1);
      EXPECT_NE(err.find(c.name), std::string::npos) << err;
    } else {
      EXPECT_EQ(err, "");
    }
  }
}

// ---- Language and units --------------------------------------------------

cups_lang_t g_fake_language;
// State shared by the two language fakes. The table entries are plain functions, so a test sets
// what the first one returns through this flag and reads from the two variables below how the
// record was given back.
bool g_have_language = false;
int g_language_frees = 0;
cups_lang_t *g_freed_language = nullptr;

cups_lang_t *FakeLangDefault() { return g_have_language ? &g_fake_language : nullptr; }

void FakeLangFree(cups_lang_t *language) {
  ++g_language_frees;
  g_freed_language = language;
}

TEST(SetDevmodeFromOption, AutoUnitFollowsTheDefaultLanguage) {
  struct Case {
    const char *language;  // null: no language record
    int metric;
  };
  // The unit is metric when the name begins with "zh_CN" or "zh_TW" in whatever letter case, so
  // "zh_TW.UTF-8" counts as well. "zh_C" is too short to match, and the other region "zh_HK" gives
  // 0, as does having no language at all.
  const Case cases[] = {
      {"zh_CN", 1}, {"zh_TW", 1}, {"zh_TW.UTF-8", 1}, {"ZH_cn", 1}, {"Zh_Tw", 1}, {"zh_HK", 0},
      {"zh", 0},    {"zh_C", 0},  {"en", 0},          {"C", 0},     {nullptr, 0},
  };
  Table table;
  table.cups.cupsLangDefault = &FakeLangDefault;
  table.cups.cupsLangFree = &FakeLangFree;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.language ? c.language : "(none)");
    g_have_language = c.language != nullptr;
    // The record is used again for each case. Clearing it keeps the end of a longer name, such as
    // the one with ".UTF-8", from remaining behind a shorter one.
    std::memset(&g_fake_language, 0, sizeof g_fake_language);
    if (c.language) {
      std::strcpy(g_fake_language.language, c.language);
    }

    char buffer[128] = {};
    // The count is set back in each round because the two option calls at the end of the loop body
    // may also take and return a language record. The check below is about the one direct call.
    g_language_frees = 0;
    EXPECT_EQ(SetMetricString(buffer, &table.cups), c.metric);
    EXPECT_STREQ(buffer, c.language ? c.language : "");
    // The record goes back also when there was none.
    EXPECT_EQ(g_language_frees, 1);
    EXPECT_EQ(g_freed_language, c.language ? &g_fake_language : nullptr);

    DEVMODE dm = {};
    // 7 is neither of the two possible results, so the expected value can only come from a write
    // by this call. The same is done again below for the lower-case "auto", which is no unit name
    // and gives 0 even for a language that would be metric.
    dm.dmMetric = 7;
    SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, nullptr, &dm, 601, "AUTO");
    EXPECT_EQ(dm.dmMetric, c.metric);
    dm.dmMetric = 7;
    SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, nullptr, &dm, 601, "auto");
    EXPECT_EQ(dm.dmMetric, 0);
  }
  // The record is a global and would otherwise still be offered to a later test that installs the
  // same fakes.
  g_have_language = false;
}

// ---- Page sizes and resolution codes -------------------------------------

TEST_F(OptionIndex, CountsPageSizesWithoutCustomAndSetsTheCurrentSize) {
  Table table;
  // With the custom block libcups lists "Custom", "w144h72", "w288h432". The function leaves the
  // first out of its count, so the two named sizes have the indexes 0 and 1 and not 1 and 2. The
  // check of choices[0] below makes sure that this situation really exists.
  OpenedPpd ppd(Ppd(PageSizes("w144h72", {{"w144h72", 144, 72}, {"w288h432", 288, 432}}, true)));
  ASSERT_NE(ppd.get(), nullptr);
  const ppd_option_t *page_size = ppdFindOption(ppd.get(), "PageSize");
  ASSERT_NE(page_size, nullptr);
  ASSERT_STREQ(page_size->choices[0].choice, "Custom");

  struct Case {
    int id;
    const char *choice;
    int index;
    float width;  // current size afterwards; starts at 1 x 2
    float height;
  };
  const Case cases[] = {
      {1, "w144h72", 0, 144, 72}, {1, "w288h432", 1, 288, 432}, {1, "Letter", -1, 1, 2},
      {1, nullptr, -1, 1, 2},     {205, "300dpi", -1, 1, 2},  // no such option in this PPD
      {2, "w144h72", -1, 1, 2},                               // no keyword
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + (c.choice ? c.choice : "(null)"));
    // 1 x 2 is no size in the PPD and is not the reset state either. A failed lookup must leave
    // exactly these numbers, so a function that cleared the size on failure would be noticed.
    druv::FilterJobContext().paper_width = 1;
    druv::FilterJobContext().paper_length = 2;
    EXPECT_EQ(
        GetOptionIndexByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), c.id, c.choice),
        c.index);
    EXPECT_EQ(druv::FilterJobContext().paper_width, c.width);
    EXPECT_EQ(druv::FilterJobContext().paper_length, c.height);
  }
}

TEST_F(OptionIndex, OtherOptionsCountEveryChoice) {
  Table table;
  OpenedPpd ppd(Ppd(kLabel4x6 + Ui("Darkness", "8", {{"5", ""}, {"8", ""}, {"12", ""}})));
  ASSERT_NE(ppd.get(), nullptr);
  // "5", "8" and "12" are counted from 0, so "12" is 2. Leaving out a custom entry applies to
  // "PageSize" alone, and a choice that is not offered gives -1.
  EXPECT_EQ(GetOptionIndexByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 202, "12"), 2);
  EXPECT_EQ(GetOptionIndexByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 202, "9"), -1);
}

TEST_F(OptionIndex, PageSizeTakesTheLastRepeatAndNeedsANamedSize) {
  // libcups keeps a choice name that a PPD repeats.
  const std::string repeated =
      PageSizes("A", {{"A", 100, 200}, {"B", 300, 400}, {"A", 100, 200}}, true);
  // A custom size and no named one.
  const std::string only_custom = PageSizes("Custom", {}, true);
  struct Case {
    const char *what;
    const std::string &ppd;
    const char *choice;
    int index;
    float width;  // current size afterwards; starts at 1 x 2
    float height;
  };
  // The first list is "Custom", "A", "B", "A". Without the custom entry the positions are 0, 1 and
  // 2, and the lookup of "A" runs on to the last match at 2. In the PPD that has just a custom
  // size nothing is left to count, so the index is -1 and the current size is not touched, even
  // for a request with valid dimensions.
  const Case cases[] = {
      {"the last of a repeated name", repeated, "A", 2, 100, 200},
      {"a name between the repeats", repeated, "B", 1, 300, 400},
      {"no named size: the custom size is not taken", only_custom, "Custom.100x200", -1, 1, 2},
      {"no named size, plain Custom", only_custom, "Custom", -1, 1, 2},
  };
  Table table;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    OpenedPpd ppd(Ppd(c.ppd));
    ASSERT_NE(ppd.get(), nullptr);
    druv::FilterJobContext().paper_width = 1;
    druv::FilterJobContext().paper_length = 2;
    EXPECT_EQ(GetOptionIndexByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 1, c.choice),
              c.index);
    EXPECT_EQ(druv::FilterJobContext().paper_width, c.width);
    EXPECT_EQ(druv::FilterJobContext().paper_length, c.height);
  }
}

TEST(OnValidValue, TestsTheMaximumFirst) {
  struct Case {
    float value;
    float minimum;
    float maximum;
    float expected;
  };
  // For the last case, -5 is not above the maximum 0, so the second test applies: it is below the
  // minimum 10 and becomes 10. The infinities matter because a job may write "inf" as a length,
  // and they must end at a finite limit.
  const Case cases[] = {
      {5, 0, 10, 5},
      {0, 0, 10, 0},
      {10, 0, 10, 10},
      {-1, 0, 10, 0},
      {11, 0, 10, 10},
      {HUGE_VALF, -72, 72, 72},
      {-HUGE_VALF, -72, 72, -72},
      // Bounds the wrong way round: above the maximum wins over below the
      // minimum.
      {5, 10, 0, 0},
      {-5, 10, 0, 10},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(OnValidValue(c.value, c.minimum, c.maximum), c.expected)
        << c.value << " in " << c.minimum << ".." << c.maximum;
  }
}

TEST(SetDevmodeFromOptions, MarkedPageSizeAfterCustomIsIndexOne) {
  const Applied a =
      Apply(Ppd(PageSizes("w288h432", {{"w144h72", 144, 72}, {"w288h432", 288, 432}}, true)), "");
  // The default is the third entry of the libcups list, after "Custom" and "w144h72", and the
  // second named size, which gives index 1. Applying the marked choice also sets the current size,
  // although the job gave no options.
  EXPECT_EQ(a.dm.dmPaperSize, 1);
  EXPECT_EQ(a.width, 288);
  EXPECT_EQ(a.height, 432);
  // A job choice that the PPD lacks leaves the default marked.
  const Applied b =
      Apply(Ppd(PageSizes("w288h432", {{"w144h72", 144, 72}, {"w288h432", 288, 432}}, true)),
            "PageSize=w144h72");
  // The job names the other size on offer, which takes the mark from the default. It is the first
  // named one, so the index is 0, and the width follows it.
  EXPECT_EQ(b.dm.dmPaperSize, 0);
  EXPECT_EQ(b.width, 144);

  // A custom size is no counted choice, but its dimensions still set the
  // limits.
  const Applied c =
      Apply(Ppd(PageSizes("w288h432", {{"w144h72", 144, 72}, {"w288h432", 288, 432}}, true)),
            "PageSize=Custom.100x200 AdjustHoriaontal=500");
  EXPECT_EQ(c.dm.dmPaperSize, -1);
  EXPECT_EQ(c.width, 100);
  EXPECT_EQ(c.height, 200);
  // 500 is held to the custom width of 100 and not to the 288 of the PPD's default. The limits
  // therefore have to be applied after the page size of the job is known.
  EXPECT_EQ(c.dm.dmAdjustHorizontal, 100);
}

TEST(GetOptionCodeByChoice, CopiesAtMost255CharactersOfTheCode) {
  // PPD lines stop at 255 characters, so the long code spans several lines.
  std::string long_code = "<</HWResolution[300 600]>>setpagedevice";
  // The first line has 39 characters, and five times a newline and 60 characters add 305. The 344
  // in total are well over the 255 that the caller's buffer can take beside its terminating zero.
  for (int i = 0; i < 5; ++i) {
    long_code += "\n" + std::string(60, 'x');
  }
  Table table;
  OpenedPpd ppd(Ppd(kLabel4x6 + Ui("Resolution", "300dpi",
                                   {{"300dpi", long_code},
                                    {"203dpi", ""},
                                    {"600dpi", "<</HWResolution[600 600]>>setpagedevice"}})));
  ASSERT_NE(ppd.get(), nullptr);

  // The 256-byte buffer sits between guard bytes.
  char memory[256 + 64];
  // Filling everything with '#' leaves 32 guard bytes on each side of the buffer. Both sides are
  // compared after the call, so a terminating zero written one place too far would be seen.
  std::memset(memory, '#', sizeof memory);
  char *code = memory + 32;
  std::string err = CaptureStderr([&] {
    EXPECT_EQ(GetOptionCodeByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 205, "300dpi",
                                    code),
              -1);
  });
  EXPECT_EQ(std::string(code), long_code.substr(0, 255));
  EXPECT_EQ(std::string(memory, 32), std::string(32, '#'));
  EXPECT_EQ(std::string(memory + 32 + 256, 32), std::string(32, '#'));
  ExpectOnlyWarnings(err, 1);
  EXPECT_NE(err.find("Resolution"), std::string::npos);
  EXPECT_NE(err.find("300dpi"), std::string::npos);

  char buffer[256];
  // The old text tells two results apart. A choice that exists with an empty code returns -1 and
  // empties the buffer, while a failed lookup returns 0 and leaves the buffer as it was.
  std::strcpy(buffer, "old");
  EXPECT_EQ(GetOptionCodeByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 205, "203dpi",
                                  buffer),
            -1);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(GetOptionCodeByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 205, "600dpi",
                                  buffer),
            -1);
  EXPECT_STREQ(buffer, "<</HWResolution[600 600]>>setpagedevice");

  // Four ways to fail follow, and the buffer is checked once after them: a choice that is not
  // offered, a null choice, an identifier without a keyword, and a catalogue option that this PPD
  // does not have. A single write by one of them would change the text.
  std::strcpy(buffer, "old");
  EXPECT_EQ(GetOptionCodeByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 205, "1200dpi",
                                  buffer),
            0);
  EXPECT_EQ(
      GetOptionCodeByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 205, nullptr, buffer),
      0);
  EXPECT_EQ(
      GetOptionCodeByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 2, "300dpi", buffer),
      0);
  EXPECT_EQ(GetOptionCodeByChoice(druv::FilterJobContext(), &table.cups, ppd.get(), 202, "300dpi",
                                  buffer),
            0);
  EXPECT_STREQ(buffer, "old");
}

TEST(SetDevmodeFromOption, ResolutionComesFromAUsableChoiceCode) {
  struct Case {
    const char *choice;
    std::string code;
    std::uint16_t quality;
    std::uint16_t y;  // before the start-up defaults
    bool from_code;
  };
  // The code counts when it starts exactly with "<</HWResolution[" and holds two numbers parted by
  // blanks or tabs. A space after "<<", a comma, a missing second number or other letter case make
  // it unusable. Then the number comes from the choice name, so "600dpi" gives 600 and an unknown
  // name gives 203, while the vertical value stays 0.
  const Case cases[] = {
      {"300dpi", "<</HWResolution[300 600]>>setpagedevice", 300, 600, true},
      {"300dpi", "<< /HWResolution[300 600]>>setpagedevice", 300, 0, false},
      {"203dpi", "<</HWResolution[ 203\t406 ]>>setpagedevice", 203, 406, true},
      {"600dpi", "<</HWResolution[600]>>setpagedevice", 600, 0, false},
      {"600dpi", "<</HWResolution[600,600]>>setpagedevice", 600, 0, false},
      {"600dpi", "<</hwresolution[300 300]>>setpagedevice", 600, 0, false},
      {"600dpi", "", 600, 0, false},
      {"400x200dpi", "<</HWResolution[400 200]>>setpagedevice", 400, 200, true},
      {"150dpi", "<</Other[150 150]>>setpagedevice", 203, 0, false},
  };
  Table table;
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.choice) + " " + c.code);
    OpenedPpd ppd(Ppd(kLabel4x6 + Ui("Resolution", c.choice, {{c.choice, c.code}})));
    ASSERT_NE(ppd.get(), nullptr);
    DEVMODE dm = {};
    SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, ppd.get(), &dm, 205, c.choice);
    EXPECT_EQ(dm.dmPrintQuality, c.quality);
    EXPECT_EQ(dm.dmYResolution, c.y);
    // The two bits are set together or not at all. They tell that the resolution was read from the
    // code; a value taken from the choice name is stored without them.
    EXPECT_EQ(dm.dmFields, c.from_code ? DM_PRINTQUALITY | DM_YRESOLUTION : 0u);
  }

  // No value clears the resolution; the start-up defaults put 300 back.
  DEVMODE dm = {};
  // The 600 is there to be cleared: an untouched record would already hold 0 and the check would
  // prove nothing.
  dm.dmPrintQuality = 600;
  SetDevmodeFromOption(druv::FilterJobContext(), &table.cups, nullptr, &dm, 205, nullptr);
  EXPECT_EQ(dm.dmPrintQuality, 0);
  EXPECT_EQ(dm.dmFields, 0u);
}

// ---- Gathering the PPD options -------------------------------------------

TEST(GetPpdOptions, TakesEveryOptionButPageRegionInGroupOrder) {
  OpenedPpd ppd(Fixture("catalogue.ppd"));
  ASSERT_NE(ppd.get(), nullptr);
  ppd_option_t **list = nullptr;
  // The function returns an array of pointers that the caller has to release with free. The
  // options themselves still belong to the PPD, so the array is of use just while the PPD is open.
  const int count = GetPpdOptions(ppd.get(), &list);
  std::vector<std::string> keywords;
  for (int i = 0; i < count; ++i) {
    keywords.push_back(list[i]->keyword);
  }
  std::free(list);
  EXPECT_EQ(keywords, (std::vector<std::string>{"PageSize", "Resolution", "PaperType",
                                                "MediaMethod", "PostAction", "MarkHeight",
                                                "Darkness", "PrintSpeed", "ColorOption"}));
  // With either argument missing the count is 0, so a caller that loops over the count needs no
  // separate check.
  EXPECT_EQ(GetPpdOptions(nullptr, &list), 0);
  EXPECT_EQ(GetPpdOptions(ppd.get(), nullptr), 0);
}

TEST(GetPpdOptions, WalksSubgroupsDepthFirst) {
  // libcups flattens subgroups, so the groups are made by hand.
  ppd_option_t options[6] = {};
  const char *names[6] = {"A", "PageRegion", "B", "C", "D", "E"};
  for (int i = 0; i < 6; ++i) {
    std::strcpy(options[i].keyword, names[i]);
  }
  // The groups point into the one options array by position: 0 to 2 for the first group, 3 for its
  // first subgroup, 4 and 5 for the second group. The second subgroup is empty and has no options
  // pointer, so the walk must go by the count.
  ppd_group_t inner[2] = {};
  inner[0].num_options = 1;  // C
  inner[0].options = &options[3];
  inner[1].num_options = 0;
  ppd_group_t groups[2] = {};
  groups[0].num_options = 3;  // A, PageRegion, B
  groups[0].options = &options[0];
  groups[0].num_subgroups = 2;
  groups[0].subgroups = inner;
  groups[1].num_options = 2;  // D, E
  groups[1].options = &options[4];
  ppd_file_t ppd = {};
  ppd.num_groups = 2;
  ppd.groups = groups;

  ppd_option_t **list = nullptr;
  const int count = GetPpdOptions(&ppd, &list);
  std::string order;
  for (int i = 0; i < count; ++i) {
    order += list[i]->keyword;
  }
  std::free(list);
  // C stands between B and D: a group's own options come first, then those of its subgroups, then
  // the next group. "PageRegion" is left out even though it lies in the middle of a group, so the
  // positions after it move up by one.
  EXPECT_EQ(order, "ABCDE");
}

// ======== Applying every option ===========================================

TEST(SetDevmodeFromOptions, LengthsAreHeldInsideTheChosenPageSize) {
  using Field = float DEVMODE::*;
  struct Case {
    bool page_size;  // 288 x 432 chosen, or no "PageSize" at all
    std::string job;
    Field field;
    float expected;
  };
  const Field gap = &DEVMODE::dmGapHeight;
  const Field offset = &DEVMODE::dmGapOffset;
  const Field feed = &DEVMODE::dmFeedOffset;
  const Field vertical = &DEVMODE::dmVerticalOffset;
  const Field horizontal = &DEVMODE::dmAdjustHorizontal;
  const Field adjust_v = &DEVMODE::dmAdjustVertical;
  // The gap height is held to 0..72 and the two feed offsets to -72..72, one inch, while the
  // adjustments end at the page's width or length. The gap offset depends on the paper type:
  // negative values are allowed for gaps and refused for marks, and continuous paper has no limit,
  // so 900 stays. The first row is the default gap: 0.12 inch * 72 = 8.64 points.
  const Case cases[] = {
      {true, "", gap, 8.64f},
      {true, "MarkHeight=100", gap, 72},
      {true, "MarkHeight=-3", gap, 0},
      {true, "MarkHeight=inf", gap, 72},
      {true, "MarkHeight=1e300", gap, 72},
      {true, "PaperType=LabelGaps MarkOffset=-10", offset, -10},
      {true, "PaperType=LabelMark MarkOffset=-10", offset, 0},
      {true, "PaperType=Continue MarkOffset=-10", offset, -10},
      {true, "PaperType=Continue MarkOffset=900", offset, 900},
      {true, "PaperType=LabelGaps MarkOffset=-500", offset, -432},
      {true, "PaperType=LabelMark MarkOffset=500", offset, 432},
      {true, "MarkOffset=-10", offset, -10},  // no "PaperType": labels with gaps
      {false, "PaperType=LabelGaps MarkOffset=-10", offset, 0},
      {false, "PaperType=LabelMark MarkOffset=10", offset, 0},
      {true, "FeedOffset=80", feed, 72},
      {true, "FeedOffset=-80", feed, -72},
      {true, "FeedOffset=12.5", feed, 12.5f},
      {true, "VerticalOffset=-80", vertical, -72},
      {true, "AdjustHoriaontal=500", horizontal, 288},
      {true, "AdjustHoriaontal=-5", horizontal, 0},
      {true, "AdjustHoriaontal=100", horizontal, 100},
      {false, "AdjustHoriaontal=500", horizontal, 0},
      {true, "AdjustVertical=500", adjust_v, 432},
      {false, "AdjustVertical=50", adjust_v, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE((c.page_size ? "4x6: " : "no size: ") + c.job);
    const Applied a = Apply(Ppd(c.page_size ? kLabel4x6 : ""), c.job);
    EXPECT_EQ(a.result, -1);
    EXPECT_EQ(a.dm.*c.field, c.expected);
    // With no page size the gap-offset limits are -0 and 0: a negative
    // offset on gap labels becomes -0, every other zero is +0.
    if (c.expected == 0) {
      const bool negative_zero = !c.page_size && c.job == "PaperType=LabelGaps MarkOffset=-10";
      // Minus zero compares equal to zero, so the comparison above cannot tell them apart and the
      // sign bit has to be looked at. The sign matters because it appears in the text sent to the
      // printer.
      EXPECT_EQ(std::signbit(a.dm.*c.field), negative_zero);
    }
  }
}

// With no page size chosen the gap offset is held to -0 .. 0, and the job
// setup keeps the sign of a negative offset.
TEST(SetDevmodeFromOptions, ANegativeGapOffsetWithNoPageSizeIsSentAsMinusZero) {
  // The PPD has no page size, so the length of the label is 0 and the limits collapse to nothing.
  // The warning prints them as plain "0..0", without the sign.
  Applied a = Apply(Ppd(""), "MarkOffset=-10");
  ExpectOnlyWarnings(a.err, 1);
  EXPECT_NE(a.err.find("MarkOffset \"-10\" is outside 0..0 points; 0 is used"), std::string::npos)
      << a.err;
  const std::string setup = druvtest::CaptureStdout([&] { DRUV_SendJobStart(FilterJob(), &a.dm); });
  // The command is in inches: the default gap of 8.64 points is 8.64 / 72 = 0.120. The offset of
  // minus zero keeps its sign when it is formatted, which gives "-0.000".
  EXPECT_NE(setup.find("GAP 0.120,-0.000\r\n"), std::string::npos) << setup;
}

TEST(SetDevmodeFromOptions, KeywordsOutsideTheCatalogueChangeNothing) {
  const Applied plain = Apply(Ppd(""), "");
  // The lower-case names match no catalogue row, because the lookup is exact. "XResolution" and
  // "YResolution" do have rows, but no field in the record to fill. "copies" is read from the
  // filter's argument at start-up and not in this step.
  const Applied a = Apply(Ppd(""),
                          "adjusthorizontal=5 darkness=3 printspeed=30 XResolution=300 "
                          "YResolution=600 PageRegion=w288h432 copies=2");
  EXPECT_TRUE(SameRecord(a.dm, plain.dm));
  // The gap height has its default although no bit is set. A bit in dmFields says that an option
  // was applied, so code that reads the record cannot take a missing bit to mean a value of 0.
  EXPECT_EQ(plain.dm.dmFields, 0u);
  EXPECT_EQ(plain.dm.dmGapHeight, 8.64f);
}

TEST(SetDevmodeFromOptions, JobOptionsThatAreNoPpdOptionApplyDirectly) {
  // Of these options just "Darkness" is one that the PPD offers, and it is applied through its
  // marked choice. The others are taken from the job's list as they stand. The command length and
  // the unit are stored too, but they have no bit and so are absent from the mask expected below.
  const Applied a = Apply(Ppd(kLabel4x6 + Ui("Darkness", "8", {{"5", ""}, {"8", ""}})),
                          "PrintSpeed=35 Darkness=5 FunctionCharacter=~ StartJob=QUJD "
                          "LenStartJob=3 OptionDisplayUnit=MM Orientation=2");
  EXPECT_EQ(a.dm.dmPrintSpeed, 35);
  EXPECT_EQ(a.dm.dmDarkness, 5);
  EXPECT_EQ(a.dm.dmFunctionCharacter, '~');
  EXPECT_STREQ(reinterpret_cast<const char *>(a.dm.dmCmdStartJob), "ABC");
  EXPECT_EQ(a.dm.dmCmdStartJobLength, 3);
  EXPECT_EQ(a.dm.dmMetric, 1);
  EXPECT_EQ(a.dm.dmOrientation, 2);
  EXPECT_EQ(a.dm.dmFields,
            DM_PRINTSPEED | DM_DARKNESS | DM_FUNCTIONCHARACTER | DM_CMDSTARTJOB | DM_ORIENTATION);
}

TEST(SetDevmodeFromOptions, APpdOptionWithNoMarkedChoiceTakesTheJobValue) {
  // The default names no choice, so nothing is marked unless the job names an
  // offered choice; otherwise the job's value is applied as it stands.
  const std::string speeds = Ppd(Ui("PrintSpeed", "Bogus", {{"20", ""}, {"30", ""}}));
  struct Case {
    std::string ppd;
    std::string job;
    std::uint16_t speed;
    std::uint32_t bit;
    std::int16_t paper_size;
  };
  // 35 is not offered, so no choice is marked and the number itself is applied. 30 is offered and
  // reaches the record through its mark. With no job option nothing is applied and the bit stays
  // clear. The paper size is 0 where no "PageSize" was handled, and -1 where the job asked for one
  // that the PPD cannot look up.
  const Case cases[] = {
      {speeds, "PrintSpeed=35", 35, DM_PRINTSPEED, 0},
      {speeds, "PrintSpeed=30", 30, DM_PRINTSPEED, 0},
      {speeds, "", 0, 0, 0},
      // "PageSize" with no such PPD option: no position, no current size.
      {Ppd(""), "PageSize=w288h432", 0, 0, -1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.job);
    const Applied a = Apply(c.ppd, c.job);
    EXPECT_EQ(a.dm.dmPrintSpeed, c.speed);
    EXPECT_EQ(a.dm.dmFields & DM_PRINTSPEED, c.bit);
    EXPECT_EQ(a.dm.dmPaperSize, c.paper_size);
    EXPECT_EQ(a.width, 0);
    EXPECT_EQ(a.height, 0);
  }
}

// ======== Printer-saved settings ==========================================

TEST(GetPrinterOptions, JoinsNumberedPiecesOfACommand) {
  struct Case {
    const char *what;
    std::string attrs;
    std::optional<std::string> start_job;  // none: no "StartJob" setting
  };
  // Pieces are joined from number 0 upwards until one is missing, so piece 3 is lost when there is
  // no piece 2. The search does not go back: piece 1 written above piece 0 is not joined. A piece
  // without "=" adds nothing but does not end the chain. Joined text replaces a value from the
  // "Options" entries, unless that text is empty.
  const Case cases[] = {
      {"pieces 0 and 1", Saved("StartJob0", "StartJob=QUJD") + Saved("StartJob1", "StartJob=REVG"),
       "QUJDREVG"},
      {"pieces 0, 1 and 3",
       Saved("StartJob0", "StartJob=QUJD") + Saved("StartJob1", "StartJob=REVG") +
           Saved("StartJob3", "StartJob=SEIJ"),
       "QUJDREVG"},
      {"piece 1 before piece 0",
       Saved("StartJob1", "StartJob=REVG") + Saved("StartJob0", "StartJob=QUJD"), "QUJD"},
      {"piece 0 after other attributes",
       Saved("Options", "Darkness=9") + Saved("Other", "x=y") +
           Saved("StartJob0", "StartJob=QUJD") + Saved("Options", "PrintSpeed=30") +
           Saved("StartJob1", "StartJob=REVG"),
       "QUJDREVG"},
      {"only piece 1", Saved("StartJob1", "StartJob=REVG"), std::nullopt},
      {"a piece without =",
       Saved("StartJob0", "StartJob=QUJD") + Saved("StartJob1", "REVG") +
           Saved("StartJob2", "StartJob=SEIJ"),
       "QUJDSEIJ"},
      {"text before = is ignored, later = kept",
       Saved("StartJob0", "anything=QQ==") + Saved("StartJob1", "=x=y"), "QQ==x=y"},
      {"every piece empty keeps the Options setting",
       Saved("Options", "StartJob=T3B0") + Saved("StartJob0", "StartJob=") +
           Saved("StartJob1", "StartJob="),
       "T3B0"},
      {"pieces replace the Options setting",
       Saved("Options", "StartJob=T3B0") + Saved("StartJob0", "StartJob=QUJD"), "QUJD"},
      {"piece 10 follows piece 9",
       [] {
         std::string s;
         // Piece i holds the last digit of its number, so eleven pieces must give "01234567890". A
         // search that sorted the specifiers as text would put piece 10 right after piece 1 and
         // give another order.
         for (int i = 0; i <= 10; ++i) {
           s += Saved("StartJob" + std::to_string(i), "StartJob=" + std::to_string(i % 10));
         }
         return s;
       }(),
       "01234567890"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto settings = SavedSettings(Ppd(kLabel4x6 + c.attrs));
    const auto found = settings.find("StartJob");
    // An empty optional means that the setting must not exist at all, which differs from a setting
    // with an empty value.
    if (c.start_job) {
      ASSERT_NE(found, settings.end());
      EXPECT_EQ(found->second, *c.start_job);
    } else {
      EXPECT_EQ(found, settings.end());
    }
  }
}

TEST(GetPrinterOptions, ReadsOptionsEntriesAndEveryCommandKeyword) {
  const auto settings = SavedSettings(
      Ppd(kLabel4x6 + Saved("Options", "Darkness=9") + Saved("Options", "NoEqualsSign") +
          Saved("Options", "FunctionCharacter==") + Saved("Options", "Darkness=11") +
          Saved("Options", "Custom=a=b") + Saved("Options", "=orphan") +
          Saved("StartLabel0", "x=U0w=") + Saved("EndLabel0", "x=RUw=") +
          Saved("EndJob0", "x=RUo=") + Saved("OriStartJob0", "x=MQ==") +
          Saved("OriStartLabel0", "x=Mg==") + Saved("OriEndLabel0", "x=Mw==") +
          Saved("OriEndJob0", "x=NA==") + Saved("LenStartJob0", "x=5")));
  // The whole map is compared, so additional entries fail as well. The later "Darkness" replaces
  // the earlier one, values are split at the first "=", and entries without a name or without "="
  // are dropped. "LenStartJob0" is missing because lengths are not read from numbered pieces; they
  // come in through "Options" instead.
  const std::map<std::string, std::string> expected = {
      {"Darkness", "11"},      {"FunctionCharacter", "="}, {"Custom", "a=b"},
      {"StartLabel", "U0w="},  {"EndLabel", "RUw="},       {"EndJob", "RUo="},
      {"OriStartJob", "MQ=="}, {"OriStartLabel", "Mg=="},  {"OriEndLabel", "Mw=="},
      {"OriEndJob", "NA=="},
  };
  EXPECT_EQ(settings, expected);
}

TEST(GetPrinterOptions, NoPpdMeansNoSavedSettings) {
  Table table;
  table.cups.cupsGetPPD = &FakeGetPPD;
  // The pointer starts with an address that is no option list and is not dereferenced. It shows
  // that the function itself sets the list to null on failure, so a caller may free the list
  // without having prepared it.
  cups_option_t *options = reinterpret_cast<cups_option_t *>(&table);
  EXPECT_EQ(GetPrinterOptions(druv::FilterJobContext(), "nosuchqueue", &options, &table.cups), 0);
  EXPECT_EQ(options, nullptr);

  // A copy that libcups cannot open is still removed.
  Serve serve("label", "this is not a PPD\n");
  // The fetch succeeds and the opening fails here, unlike the call before the queue was served,
  // where there was nothing to fetch. Removing the copy must therefore not depend on whether
  // libcups could read it.
  EXPECT_EQ(GetPrinterOptions(druv::FilterJobContext(), "label", &options, &table.cups), 0);
  EXPECT_EQ(serve.queue().handed.size(), 1u);
  EXPECT_TRUE(serve.CopiesRemoved());
}

TEST(GetPrinterOptionsCommand, WithoutAPpdChangesNothing) {
  Table table;
  cups_option_t *options = nullptr;
  // One existing entry makes the check meaningful. Both the returned count and the one passed by
  // address must still be 1, since the caller uses the count to read and free the list.
  int count = cupsAddOption("Darkness", "9", 0, &options);
  EXPECT_EQ(GetPrinterOptionsCommand(druv::FilterJobContext(), &options, &table.cups, nullptr,
                                     "StartJob", &count),
            1);
  EXPECT_EQ(count, 1);
  cupsFreeOptions(count, options);
}

TEST(GetPrinterOptions, OverlongSavedValuesArePassedOverWithAWarning) {
  // The limit is for the whole saved text, name and "=" included. "Darkness=" has 9 characters,
  // which leaves 71 digits for a text of 80, and "PrintSpeed=" has 11, which leaves 70 digits for
  // one of 81.
  const std::string digits80 = std::string(80 - std::strlen("Darkness="), '7');
  const std::string digits81 = std::string(81 - std::strlen("PrintSpeed="), '7');
  // With "StartJob=" in front, 71 characters make exactly 80. The two further characters in piece
  // 1 bring it to 82, so it is passed over and the result joins pieces 0 and 2. The warning names
  // the numbered piece, which tells the user which attribute was left out.
  const std::string piece71 = std::string(71, 'Q');
  std::string err;

  // 80 characters are taken, 81 are not; the chain of pieces goes on past a
  // piece that is passed over.
  const auto settings = SavedSettings(
      Ppd(kLabel4x6 + Saved("Options", "Darkness=" + digits80) +
          Saved("Options", "PrintSpeed=" + digits81) + Saved("StartJob0", "StartJob=QUJD") +
          Saved("StartJob1", "StartJob=" + piece71 + "QQ") + Saved("StartJob2", "StartJob=REVG")),
      &err);
  EXPECT_EQ(settings.at("Darkness"), digits80);
  EXPECT_EQ(settings.count("PrintSpeed"), 0u);
  EXPECT_EQ(settings.at("StartJob"), "QUJDREVG");
  ExpectOnlyWarnings(err, 2);
  EXPECT_NE(err.find("PrintSpeed"), std::string::npos) << err;
  EXPECT_NE(err.find("StartJob1"), std::string::npos) << err;
}

TEST(GetPrinterOptions, AJoinedValueIsCutBelow8192Characters) {
  // 115 pieces of 71 characters and one of 26 make 8191: taken whole.  Any
  // more reaches 8192 and is cut to 8191, with a warning.
  struct Case {
    std::size_t last;  // characters of piece 115
    bool more;         // a piece 116 of 71 characters follows
    bool cut;
  };
  const std::string piece71 = std::string(71, 'Q');
  // The three cases are exactly full, one character too long, and full with a whole piece still to
  // come. In the second 115 * 71 + 27 = 8192, so the last 'R' is lost. In the third nothing of
  // piece 116 fits, and there is still just one warning for the command.
  for (const Case c : {Case{26, false, false}, Case{27, false, true}, Case{26, true, true}}) {
    SCOPED_TRACE(std::to_string(c.last) + (c.more ? " and more" : ""));
    std::string attrs;
    std::string whole;
    for (int i = 0; i < 115; ++i) {
      attrs += Saved("EndJob" + std::to_string(i), "EndJob=" + piece71);
      whole += piece71;
    }
    attrs += Saved("EndJob115", "EndJob=" + std::string(c.last, 'R'));
    whole += std::string(c.last, 'R');
    if (c.more) {
      attrs += Saved("EndJob116", "EndJob=" + piece71);
      whole += piece71;
    }
    std::string err;
    const auto settings = SavedSettings(Ppd(kLabel4x6 + attrs), &err);
    // For the case that fits, taking the first 8191 characters gives the whole text, so one
    // comparison serves the three cases.
    EXPECT_EQ(settings.at("EndJob"), whole.substr(0, 8191));
    ExpectOnlyWarnings(err, c.cut ? 1 : 0);
    if (c.cut) {
      EXPECT_NE(err.find("EndJob"), std::string::npos) << err;
    }
  }
}

TEST(GetPrinterOptions, WarningsNeverLetSavedTextStartALogLine) {
  std::string err;
  SavedSettings(
      Ppd(kLabel4x6 + Saved("Options", "Dark\nPPD: injected\r\nERROR: x=" + std::string(90, '1'))),
      &err);
  ExpectOnlyWarnings(err, 1);
  // The 90 digits push the entry over the length limit, which is what causes a warning that quotes
  // the saved name. The newline in the name has become "?", so "PPD:" and "ERROR:" stay inside the
  // line, where the scheduler does not take them for messages of their own.
  EXPECT_NE(err.find("Dark?PPD: injected"), std::string::npos) << err;
}

// ======== Start-up ========================================================

TEST(InitCupsOptions, BarePpdGivesOnlyTheBuiltInDefaults) {
  for (const char *copies : {"1", "3"}) {
    SCOPED_TRACE(copies);
    const Started s = Start(Fixture("bare.ppd"), "", copies);
    EXPECT_EQ(s.result, -1);
    EXPECT_TRUE(s.ppd_open);
    EXPECT_EQ(s.err, "");

    // The fields with known defaults are checked one by one and then set to 0. What remains can be
    // compared with an empty record as a whole, so a new default in another field would be noticed
    // here without a check of its own.
    DEVMODE rest = s.dm;
    EXPECT_EQ(rest.dmFields, DM_FROMPPD);
    EXPECT_EQ(rest.dmGapHeight, 8.64f);
    EXPECT_EQ(rest.dmCopies, std::atoi(copies));
    EXPECT_EQ(rest.dmPrintQuality, 300);
    EXPECT_EQ(rest.dmYResolution, 300);
    rest.dmFields = 0;
    rest.dmGapHeight = 0;
    rest.dmCopies = 0;
    rest.dmPrintQuality = 0;
    rest.dmYResolution = 0;
    EXPECT_TRUE(SameRecord(rest, DEVMODE{})) << "every other field is 0";
  }
}

TEST(InitCupsOptions, CatalogueFixtureFillsTheRecord) {
  const Started s = Start(Fixture("catalogue.ppd"), "");
  ASSERT_EQ(s.result, -1);
  // The record is the joint result of the PPD's defaults and its saved settings, with no job
  // options. "StartJob" is seen twice: as joined base64 in the option list and as the decoded
  // "ABCDEF" in the block, and its length of 6 counts the decoded bytes.
  const DEVMODE &dm = s.dm;
  EXPECT_EQ(dm.dmPaperSize, 1);
  EXPECT_EQ(dm.dmPrintQuality, 203);
  EXPECT_EQ(dm.dmYResolution, 203);
  EXPECT_EQ(dm.dmMediaType, 0);
  EXPECT_EQ(dm.dmMediaMethod, 1);
  EXPECT_EQ(dm.dmPostAction, 1);
  EXPECT_EQ(dm.dmGapHeight, 9);
  EXPECT_EQ(dm.dmDarkness, 12);  // saved, over the PPD default 8
  EXPECT_EQ(dm.dmPrintSpeed, 40);
  EXPECT_EQ(dm.dmColorOption, 2);
  EXPECT_EQ(dm.dmCmdStartJobLength, 6);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(dm.dmCmdStartJob)), "ABCDEF");
  EXPECT_EQ(dm.dmCopies, 1);
  // The colour option, the paper size and the command length were stored above but have no bit in
  // the mask. DM_FROMPPD is there because the PPD was opened.
  EXPECT_EQ(dm.dmFields, DM_PRINTQUALITY | DM_YRESOLUTION | DM_MEDIATYPE | DM_MEDIAMETHOD |
                             DM_POSTACTION | DM_GAPHEIGHT | DM_DARKNESS | DM_PRINTSPEED |
                             DM_CMDSTARTJOB | DM_FROMPPD);
  EXPECT_EQ(s.options.at("StartJob"), "QUJDREVG");
  EXPECT_EQ(s.options.at("LenStartJob"), "6");
}

TEST(InitCupsOptions, JobOptionsWinOverSavedSettingsWhichWinOverPpdDefaults) {
  struct Case {
    std::string job;
    int darkness;
    int speed;
    std::string listed_darkness;  // "" when the list carries none
  };
  // In the case of 99, the job's name keeps the saved 12 from being added, so the list carries 99.
  // The PPD does not offer that value, and the mark stays on the default. The result is 8, neither
  // the saved value nor the job's.
  const Case cases[] = {
      {"", 12, 40, "12"},          // saved over the default 8
      {"Darkness=5", 5, 40, "5"},  // job over saved
      {"Darkness=9 PrintSpeed=30", 9, 30, "9"},
      {"Darkness=99", 8, 40, "99"},  // not offered: the default stays marked
      {"PrintSpeed=35", 12, 40, "12"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.job);
    const Started s = Start(Fixture("catalogue.ppd"), c.job);
    EXPECT_EQ(s.result, -1);
    EXPECT_EQ(s.dm.dmDarkness, c.darkness);
    EXPECT_EQ(s.dm.dmPrintSpeed, c.speed);
    EXPECT_EQ(s.options.at("Darkness"), c.listed_darkness);
  }
}

TEST(InitCupsOptions, SavedScheduledSettingsAreNeverAdded) {
  // "Darkness" is saved in the same way as the three print options and does arrive. This shows
  // that the entries were read and that the others were left out because of their names.
  const Started s =
      Start(Ppd(kLabel4x6 + Saved("Options", "orientation-requested=4") +
                Saved("Options", "landscape=true") + Saved("Options", "sides=two-sided-long-edge") +
                Saved("Options", "Darkness=9")),
            "");
  EXPECT_EQ(s.result, -1);
  EXPECT_EQ(s.options.count("orientation-requested"), 0u);
  EXPECT_EQ(s.options.count("landscape"), 0u);
  EXPECT_EQ(s.options.count("sides"), 0u);
  EXPECT_EQ(s.options.at("Darkness"), "9");
}

TEST(InitCupsOptions, CopiesAndCollateComeFromTheJob) {
  struct Case {
    std::string job;
    std::string copies;
    std::uint16_t dm_copies;
    std::string listed_copies;
    std::string collate;
  };
  // The copies argument replaces a "copies" entry in the job's options, and the list keeps its
  // text unchanged. The record takes the leading number: " 7x" gives 7, while "0" and "many" give
  // 1. 65537 is 65536 + 1, so 1 is left in 16 bits. "Collate" becomes "false" when the job does
  // not name it.
  const Case cases[] = {
      {"copies=3", "2", 2, "2", "false"},    {"", "5", 5, "5", "false"},
      {"Collate=true", "1", 1, "1", "true"}, {"", "0", 1, "0", "false"},
      {"", "many", 1, "many", "false"},      {"", " 7x", 7, " 7x", "false"},
      {"", "65537", 1, "65537", "false"},  // kept in 16 bits
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.job + " / " + c.copies);
    const Started s = Start(Fixture("bare.ppd"), c.job, c.copies);
    EXPECT_EQ(s.dm.dmCopies, c.dm_copies);
    EXPECT_EQ(s.options.at("copies"), c.listed_copies);
    EXPECT_EQ(s.options.at("Collate"), c.collate);
  }
}

TEST(InitCupsOptions, ResolutionDefaultsFollowTheChoiceCode) {
  struct Case {
    std::string code;
    std::uint16_t quality;
    std::uint16_t y;
    bool bits;
  };
  // The default of 300 replaces a 0 in each direction separately, so [203 0] gives 203 x 300. The
  // bits stay set in that case, because the code itself was usable. With the unusable code, the
  // first value comes from the name "300dpi" and the second from the default.
  const Case cases[] = {
      {"<</HWResolution[300 600]>>setpagedevice", 300, 600, true},
      {"<< /HWResolution[300 600]>>setpagedevice", 300, 300, false},
      {"", 300, 300, false},
      {"<</HWResolution[0 0]>>setpagedevice", 300, 300, true},
      {"<</HWResolution[203 0]>>setpagedevice", 203, 300, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.code);
    const Started s = Start(Ppd(kLabel4x6 + Ui("Resolution", "300dpi", {{"300dpi", c.code}})), "");
    EXPECT_EQ(s.dm.dmPrintQuality, c.quality);
    EXPECT_EQ(s.dm.dmYResolution, c.y);
    EXPECT_EQ(s.dm.dmFields & (DM_PRINTQUALITY | DM_YRESOLUTION),
              c.bits ? DM_PRINTQUALITY | DM_YRESOLUTION : 0u);
  }
}

TEST(InitCupsOptions, EachPpdOpeningUsesAFreshCopyThatIsRemoved) {
  const Started s = Start(Fixture("catalogue.ppd"), "");
  EXPECT_EQ(s.result, -1);
  // One fetch is made by GetPrinterOptions, as SavedSettings checks, and the other is for the PPD
  // that the instance keeps open. They cannot share a file, since each opening removes its copy.
  EXPECT_EQ(s.fetches, 2u);
  EXPECT_TRUE(s.copies_removed);
}

TEST(InitCupsOptions, FailsWithoutAUsablePpd) {
  struct Case {
    const char *what;
    std::optional<std::string> ppd;
    std::size_t fetches;
    const char *err;  // the one line naming the queue and the reason
  };
  // The number of copies tells the two failures apart. A null from the fetch hands out nothing,
  // while an unreadable PPD is fetched twice, once for the saved settings and once for the
  // instance. The log is compared as a whole, so the failure must be reported once although both
  // steps run into it.
  const Case cases[] = {
      {"no PPD for the queue", std::nullopt, 0,
       "ERROR: Cannot fetch the PPD of queue \"label\": the scheduler has none for it or cannot "
       "be reached\n"},
      {"a copy libcups cannot open", std::string("not a PPD at all\n"), 2,
       "ERROR: Cannot open the PPD of queue \"label\": it is no PPD file that libcups can read\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // The copies text "0" is given on purpose: the record must show 1 even on this failing path,
    // so the copy count and the default resolution are filled in regardless of the PPD.
    const Started s = Start(c.ppd, "Darkness=5", "0");
    EXPECT_EQ(s.err, c.err);
    EXPECT_EQ(s.result, 0);
    EXPECT_FALSE(s.ppd_open);
    EXPECT_EQ(s.fetches, c.fetches);
    EXPECT_TRUE(s.copies_removed);
    // The option list is built, and only the defaults reach the record.
    EXPECT_EQ(s.options.at("Darkness"), "5");
    EXPECT_EQ(s.dm.dmFields, 0u);
    EXPECT_EQ(s.dm.dmDarkness, 0);
    EXPECT_EQ(s.dm.dmCopies, 1);
    EXPECT_EQ(s.dm.dmPrintQuality, 300);
    EXPECT_EQ(s.dm.dmYResolution, 300);
  }
}

TEST(InitCupsOptions, NeedsAnInstanceAndAQueueName) {
  EXPECT_EQ(bInitCupsOptions(nullptr, nullptr), 0);
  // Without a queue name the function stops before it builds the option list, so not even the
  // job's "Darkness" is there. This differs from a missing PPD, where the list and the defaults
  // are still filled in.
  const Started s = Start(Fixture("bare.ppd"), "Darkness=5", "1", nullptr);
  EXPECT_EQ(s.result, 0);
  EXPECT_TRUE(s.options.empty());
  EXPECT_EQ(s.fetches, 0u);
  EXPECT_TRUE(SameRecord(s.dm, DEVMODE{}));
}

// ======== Bad values are named ===========================================

// One warning per refused, held or number-less value, naming the option,
// the value as given and the choices or the limit; the value means what it
// meant before.
TEST(ValueWarnings, EachBadValueIsNamedOnceAndKeepsItsMeaning) {
  const std::string ppd =
      Ppd(kLabel4x6 + Ui("Darkness", "8", {{"5", ""}, {"8", ""}, {"12", ""}}) +
          Ui("PostAction", "TearOff", {{"None", ""}, {"TearOff", ""}, {"Cut", ""}}) +
          Ui("PrintSpeed", "40", {{"20", ""}, {"40", ""}, {"60", ""}}));
  using Field = double (*)(const DEVMODE &);
  // Each of the words must appear in the one warning. They are given in parts, so the test fixes
  // what was refused and what is used instead without fixing all the text between them.
  struct Case {
    std::string job;
    std::vector<std::string> words;  // in the one warning; none: no warning
    Field field;
    double expected;
  };
  const Field darkness = [](const DEVMODE &d) -> double { return d.dmDarkness; };
  const Field action = [](const DEVMODE &d) -> double { return d.dmPostAction; };
  const Field speed = [](const DEVMODE &d) -> double { return d.dmPrintSpeed; };
  const Field gap = [](const DEVMODE &d) -> double { return d.dmGapHeight; };
  const Field offset = [](const DEVMODE &d) -> double { return d.dmFeedOffset; };
  const Field type = [](const DEVMODE &d) -> double { return d.dmMediaType; };
  const Field unit = [](const DEVMODE &d) -> double { return d.dmMetric; };
  const Field horizontal = [](const DEVMODE &d) -> double { return d.dmAdjustHorizontal; };
  // When the PPD offers the option, its choices are listed and the marked one stays in use.
  // "PaperType" and "OptionDisplayUnit" are not in this PPD, so the catalogue's names are listed.
  // The adjustment is reported under the catalogue's spelling, not the job's. In the last row
  // libcups marks "Cut" for "cut", since it ignores letter case, and the record gets 3; the same
  // text given without a PPD would be 0.
  const Case cases[] = {
      {"Darkness=99", {"Darkness \"99\" is not one of 5, 8, 12", "; 8 is used"}, darkness, 8},
      {"PostAction=Explode",
       {"PostAction \"Explode\" is not one of None, TearOff, Cut", "; TearOff is used"},
       action,
       1},
      {"PrintSpeed=45", {"PrintSpeed \"45\" is not one of 20, 40, 60", "; 40 is used"}, speed, 40},
      {"MarkHeight=abc", {"MarkHeight \"abc\" has no number in it", "; 0 is used"}, gap, 0},
      {"MarkHeight=5000", {"MarkHeight \"5000\" is outside 0..72 points", "; 72 is used"}, gap, 72},
      {"FeedOffset=-80.5",
       {"FeedOffset \"-80.5\" is outside -72..72 points", "; -72 is used"},
       offset,
       -72},
      {"PaperType=Gaps",
       {"PaperType \"Gaps\" is not one of LabelGaps, LabelMark, Continue", "; LabelGaps is used"},
       type,
       0},
      {"OptionDisplayUnit=mm",
       {"OptionDisplayUnit \"mm\" is not one of AUTO, MM, INCH", "; INCH is used"},
       unit,
       0},
      {"AdjustHorizontal=500",
       {"AdjustHoriaontal \"500\" is outside 0..288 points", "; 288 is used"},
       horizontal,
       288},
      {"MarkHeight='x\nERROR: y'", {"MarkHeight \"x?ERROR: y\" has no number"}, gap, 0},
      // Accepted values and other letter cases of an offered choice.
      {"Darkness=12 PostAction=cut MarkHeight=9 FeedOffset=-72", {}, action, 3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.job);
    const Applied a = Apply(ppd, c.job);
    EXPECT_EQ(c.field(a.dm), c.expected);
    ExpectOnlyWarnings(a.err, c.words.empty() ? 0 : 1);
    for (const std::string &words : c.words) {
      EXPECT_NE(a.err.find(words), std::string::npos) << words << "\nin: " << a.err;
    }
  }
}

// A value refused by the PPD's choices and then held at its limit is still
// one value: one line.
TEST(ValueWarnings, ARefusedValueThatIsAlsoHeldGivesOneLine) {
  // The default marks nothing, so the refused 5000 is applied as it stands and then held to 72.
  // The first step already warned about the value, and the limit step must know this to stay
  // silent.
  const Applied a =
      Apply(Ppd(kLabel4x6 + Ui("MarkHeight", "Bogus", {{"9", ""}, {"18", ""}})), "MarkHeight=5000");
  EXPECT_EQ(a.dm.dmGapHeight, 72);
  ExpectOnlyWarnings(a.err, 1);
  EXPECT_NE(a.err.find("MarkHeight \"5000\" is not one of 9, 18; 5000 is used within the label's "
                       "limits"),
            std::string::npos)
      << a.err;
}

TEST(ValueWarnings, WithoutAPpdTheCatalogueJudges) {
  struct Case {
    int id;
    const char *value;
    const char *words;  // null: no warning
  };
  // A warning does not mean that the value was changed: darkness 99 is outside the range and is
  // stored as 99, while orientation 7 is replaced by 1. The rows without words are values this
  // step does not judge, such as a speed of 45, whose choices just a PPD could name.
  const Case cases[] = {
      {kOptPostAction, "Explode",
       "PostAction \"Explode\" is not one of None, TearOff, PeelOff, Cut, PartialCut; None is "
       "used"},
      {kOptDarkness, "99", "Darkness \"99\" is outside 0..15; 99 is used"},
      {kOptDarkness, "15", nullptr},
      {kOptInterval, "x", "Interval \"x\" has no number in it; 0 is used"},
      {kOptOrientation, "7", "Orientation \"7\" is outside 1..4; 1 is used"},
      {kOptMirrorImage, "yes", "MirrorImage \"yes\" is not one of True, False; True is used"},
      {kOptColorOption, "Mono", nullptr},
      {kOptResolution, "1200dpi",
       "Resolution \"1200dpi\" is not one of 203dpi, 300dpi, 600dpi; 203 dpi is used"},
      {kOptPrintSpeed, "45", nullptr},
      {kOptPrintSpeed, "fast", "PrintSpeed \"fast\" has no number in it; 0 is used"},
      {kOptMarkOffset, "nan", "MarkOffset \"nan\" has no number in it; 0 is used"},
      {kOptFunctionCharacter, "", nullptr},
      {kOptStartJob, "!!", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " " + c.value);
    DEVMODE dm = {};
    const std::string err = CaptureStderr([&] {
      // The function table is null as well as the PPD, so these options have to be handled without
      // a call into libcups.
      SetDevmodeFromOption(druv::FilterJobContext(), nullptr, nullptr, &dm, c.id, c.value);
    });
    if (c.words) {
      // "WARNING: " has 9 characters, so the judgement must begin right after it. It is the first
      // part of the sentence; the part after the semicolon, which says what is used, is added by
      // the function that applies the value.
      EXPECT_EQ(err, std::string("WARNING: ") + c.words + "\n");
      // The tool's judgement is the same sentence.
      EXPECT_EQ(err.find(JudgeOptionValue(c.id, c.value)), 9u) << JudgeOptionValue(c.id, c.value);
    } else {
      EXPECT_EQ(err, "");
      EXPECT_EQ(JudgeOptionValue(c.id, c.value), "");
    }
  }
}

TEST(ValueWarnings, JudgingTakesThePpdChoicesAndTheLabel) {
  OpenedPpd ppd(Ppd(kLabel4x6 + Ui("Darkness", "8", {{"5", ""}, {"8", ""}})));
  ASSERT_NE(ppd.get(), nullptr);
  const ppd_option_t *darkness = ppdFindOption(ppd.get(), "Darkness");
  const ppd_option_t *size = ppdFindOption(ppd.get(), "PageSize");
  // The braces fill just the first member of the context, the PPD option, and leave the label
  // without a size. The option's own choices then take the place of the catalogue's range: 12 lies
  // within 0..15 but is refused, because this PPD offers 5 and 8.
  EXPECT_EQ(JudgeOptionValue(kOptDarkness, "5", {darkness}), "");
  EXPECT_EQ(JudgeOptionValue(kOptDarkness, "12", {darkness}), "Darkness \"12\" is not one of 5, 8");
  EXPECT_EQ(JudgeOptionValue(kOptPageSize, "w288h432", {size}), "");
  EXPECT_EQ(JudgeOptionValue(kOptPageSize, "A4", {size}), "PageSize \"A4\" is not one of w288h432");
  // This context has no PPD option but carries the label's width and length. The last member is 1,
  // the number of "LabelMark", and the range for the gap offset starts at 0, as it does for that
  // paper type. The upper end is the label's length, so 432 itself is accepted for the vertical
  // adjustment.
  const ValueContext label{nullptr, 288, 432, 1};
  EXPECT_EQ(JudgeOptionValue(kOptMarkOffset, "-1", label),
            "MarkOffset \"-1\" is outside 0..432 points");
  EXPECT_EQ(JudgeOptionValue(kOptAdjustVertical, "432", label), "");
  EXPECT_EQ(JudgeOptionValue(kOptMarkHeight, nullptr, label), "");
}

// The record a caller without a PPD fills (the defaults, each option, its
// own paper size and resolution, the limits) is the filter's for the same
// values, warnings included.
TEST(ValueWarnings, APpdFreeApplicationGivesTheFiltersRecord) {
  const std::string job =
      "Darkness=99 PrintSpeed=35 PostAction=Cut Occurrence=Specified Interval=3 "
      "PaperType=LabelMark MarkHeight=abc MarkOffset=-20 FeedOffset=80 VerticalOffset=2.5 "
      "AdjustHorizontal=500 AdjustVertical=12 MirrorImage=True ColorOption=None "
      "OptionDisplayUnit=MM StartJob=QUJD LenStartJob=3 FunctionCharacter=~";
  const Applied filter = Apply(Ppd(kLabel4x6), job);

  cups_option_t *options = nullptr;
  const int count = cupsParseOptions(job.c_str(), 0, &options);
  // Apply has left 288 x 432 in the shared context. The reset makes sure that the size used below
  // is the one this sequence sets itself.
  ResetCurrentPaperSize(druv::FilterJobContext());
  DEVMODE dm = {};
  const std::string err = CaptureStderr([&] {
    // The order matters. The defaults come first so that the options can replace them, and the
    // limits come last because they need the paper size and the paper type. For this label they
    // turn an offset of -20 into 0, a feed of 80 into 72 and an adjustment of 500 into 288.
    SetDevmodeDefaults(druv::FilterJobContext(), &dm);
    for (int i = 0; i < count; ++i) {
      SetDevmodeFromOption(druv::FilterJobContext(), nullptr, nullptr, &dm,
                           GetOptionIDByName(options[i].name), options[i].value);
    }
    // Without a PPD no "PageSize" lookup sets the current size, so the caller has to. If it stayed
    // at 0, the limits that depend on the page would force the adjustments to 0.
    druv::FilterJobContext().paper_width = 288;
    druv::FilterJobContext().paper_length = 432;
    ApplyDevmodeLimits(druv::FilterJobContext(), &dm);
  });
  cupsFreeOptions(count, options);
  ResetCurrentPaperSize(druv::FilterJobContext());

  EXPECT_TRUE(SameRecord(dm, filter.dm));
  // Equal text means the same warnings in the same order, so the judgement must not depend on
  // whether a value came through the PPD or straight from the caller.
  EXPECT_EQ(err, filter.err);
  // Darkness, MarkHeight, MarkOffset, FeedOffset, AdjustHorizontal.
  ExpectOnlyWarnings(err, 5);
}

// ======== Printer commands from jobs ======================================

TEST(JobCommands, AJobsBlocksNeedTheQueuesConsent) {
  // "U0FW" decodes to "SAV" and the job's "QUJD" to "ABC". Both are 3 bytes long, so the length is
  // the same whichever block is used, and the block's content shows where it came from.
  const std::string saved = Saved("Options", "LenStartJob=3") + Saved("StartJob0", "StartJob=U0FW");
  // The lower-case "startlabel" matches no catalogue row, yet it must be withheld and named like
  // the others. The check for command names is therefore wider than the keyword lookup. "Darkness"
  // shows that other job options still pass.
  const std::string job = "StartJob=QUJD LenStartJob=3 OriEndJob=QUJD startlabel=QUJD Darkness=5";
  struct Case {
    const char *what;
    std::string ppd;
    const char *block;  // the StartJob block of the record
    bool warns;
  };
  const Case cases[] = {
      {"a plain queue: the saved block", Ppd(kLabel4x6 + saved), "SAV", true},
      {"consent: the job's block", Ppd("*DRUVJobCommands: True\n" + kLabel4x6 + saved), "ABC",
       false},
      {"no consent but False", Ppd("*DRUVJobCommands: False\n" + kLabel4x6 + saved), "SAV", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const Started s = Start(c.ppd, job);
    EXPECT_EQ(s.result, -1);
    EXPECT_STREQ(reinterpret_cast<const char *>(s.dm.dmCmdStartJob), c.block);
    EXPECT_EQ(s.dm.dmCmdStartJobLength, 3);
    EXPECT_EQ(s.dm.dmDarkness, 5);  // every other option as before
    // No saved setting fills this block, so it stays empty when the job's text is withheld, and
    // its first byte is 'A' when the queue consents.
    EXPECT_EQ(reinterpret_cast<const char *>(s.dm.dmOriEndJob)[0], c.warns ? '\0' : 'A');
    ExpectOnlyWarnings(s.err, c.warns ? 1 : 0);
    if (c.warns) {
      // One warning lists the withheld names together, in the job's spelling, and also gives the
      // PPD line that would permit them.
      for (const char *name : {"StartJob", "LenStartJob", "OriEndJob", "startlabel"}) {
        EXPECT_NE(s.err.find(name), std::string::npos) << name << " in " << s.err;
      }
      EXPECT_NE(s.err.find("DRUVJobCommands: True"), std::string::npos) << s.err;
    }
  }
}

// A saved setting does not come back under the other spelling of a name the
// job gave.
TEST(JobCommands, TheJobsSpellingOfAnAdjustmentWinsOverTheSaved) {
  // Both spellings lead to identifier 301. If both were in the list, the one applied later would
  // decide the result, so the saved 10 must not be added next to the job's 20. The page is 288
  // wide, so the limit leaves 20 as it is.
  const Started s =
      Start(Ppd(kLabel4x6 + Saved("Options", "AdjustHoriaontal=10")), "AdjustHorizontal=20");
  EXPECT_EQ(s.dm.dmAdjustHorizontal, 20);
  EXPECT_EQ(s.options.count("AdjustHoriaontal"), 0u);
}

}  // namespace
