// The app as a server: jobs of every format end to end, its attributes,
// defaults over a restart, two busy printers, and bad input.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "app_server.h"
#include "druvstream.h"
#include "label_dots.h"
#include "labels_printer_test.h"
#include "printers/command-block-text.h"
#include "raster_writer.h"
#include "scheduler.h"

namespace {

using druvapptest::AppServer;
using druvapptest::BlankShare;
using druvapptest::JobResult;
using druvapptest::Pictures;
using druvapptest::Printed;

// A path, not the label's bytes: jobs submit this file directly, and with no media option the
// tests expect it to come out as 4 x 6 inches.
const std::string kPng = std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png";
// The PostScript of the same label, for the PDF jobs.
const std::string kLabelPs =
    druvtest::ReadFile(std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.ps");

// A one-page 8-bit raster of width x height dots at dpi: black bars.
std::string Raster(unsigned width, unsigned height, unsigned dpi, unsigned copies,
                   cups_mode_t mode = CUPS_RASTER_WRITE_PWG, unsigned pages = 1) {
  // The pages are identical, each with its own header carrying the copy count, so two pages with
  // two copies ask for two labels of two copies each.
  std::vector<druvtest::RasterPage> list;
  for (unsigned p = 0; p < pages; ++p) {
    druvtest::RasterPage page;
    page.header = druvtest::MakeHeader(width, height, 8, dpi, dpi);
    page.header.NumCopies = copies;
    // One byte a dot, with no padding at the end of a row. The cast comes before the
    // multiplication so that the product is taken in size_t rather than in unsigned.
    page.data.assign(static_cast<std::size_t>(width) * height, 0);
    for (std::size_t i = 0; i < page.data.size(); ++i) {
      // The remainder is the dot's column, and bars are 8 columns wide: columns 0 to 7 get 0, 8 to
      // 15 get 255, 16 to 23 get 0 again. At width 406, byte 414 is column 8 of the second row and
      // gets 255, as in the row above.
      page.data[i] = (i % width) / 8 % 2 ? 255 : 0;
    }
    list.push_back(page);
  }
  return druvtest::RasterBytes(list, mode);
}

class ServerTest : public druvapptest::LabelsPrinterTest {};

// ---- Formats -------------------------------------------------------------

struct FormatCase {
  const char *name;
  const char *format;
  std::map<std::string, std::string> attrs;
  // Labels and copies are counted apart: a two-page document with two copies gives 2 labels, each
  // with a copy count of 2, not 4 labels.
  std::size_t labels;
  std::int64_t copies;
  double width_in;  // SIZE
  double length_in;
};

TEST_F(ServerTest, EveryFormatPrintsItsLabelsAndCopies) {
  const std::string pwg = File("two.pwg", Raster(406, 203, 203, 2, CUPS_RASTER_WRITE_PWG, 2));
  const std::string pdf = server_.dir().file("label.pdf");
  ASSERT_EQ(druve2e::MakePdf(kLabelPs, pdf), "");
  const std::vector<std::pair<FormatCase, std::string>> cases = {
      {{"pwg", "image/pwg-raster", {}, 2, 2, 2.0, 1.0}, pwg},
      {{"png", "image/png", {{"copies", "3"}}, 1, 3, 4.0, 6.0}, kPng},
      {{"pdf", "application/pdf", {{"copies", "2"}}, 1, 2, 4.0, 6.0}, pdf},
      {{"png-small", "image/png", {{"copies", "1"}, {"media", "oe_w144h72_2x1in"}}, 1, 1, 2.0, 1.0},
       kPng},
  };
  for (const auto &[c, file] : cases) {
    SCOPED_TRACE(c.name);
    const JobResult result = server_.Print("labels", file, c.format, c.name, c.attrs);
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    const druvstream::Job job = Printed(server_, c.name);
    EXPECT_TRUE(job.ok());
    ASSERT_EQ(job.labels.size(), c.labels);
    for (const auto &label : job.labels) {
      EXPECT_EQ(label.copies, c.copies);
    }
    ASSERT_TRUE(job.setup.width && job.setup.length);
    EXPECT_NEAR(job.setup.width->Inches(), c.width_in, 0.001);
    EXPECT_NEAR(job.setup.length->Inches(), c.length_in, 0.001);
  }
}

// Ghostscript's rendering of the sample label into another format.
std::string Rendered(const AppServer &server, const std::string &device, const std::string &name,
                     const std::vector<std::string> &extra = {}) {
  const std::string path = server.dir().file(name);
  std::vector<std::string> args = {
      druve2e::FindProgram("gs"), "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-sDEVICE=" + device,
      "-sOutputFile=" + path};
  // Ghostscript handles its arguments in order, so the extra options have to come before the input
  // file to apply to it.
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.ps");
  // An empty path stands for a failed run. Callers must check for it before they submit the file.
  return druvtest::Run(args).status == 0 ? path : std::string();
}

// A document prints dots where it is dark and none on its white paper, in
// every format: the sample label is mostly paper, so most of its bitmap's
// bits (set: no dot) are set, and its text and bars give dots.  A label
// printed inverted, or blank, fails, and every format's share is near the
// PNG's (the same label).
TEST_F(ServerTest, EveryFormatPrintsDotsWhereItIsDark) {
  const std::string pdf = server_.dir().file("label.pdf");
  ASSERT_EQ(druve2e::MakePdf(kLabelPs, pdf), "");
  // The JPEG is made at 100 dpi, so it has to be scaled up to the printer's dots, while the raster
  // is made at the printer's own 203 dpi: a raster at 300 dpi is refused, as the bad input test
  // shows.
  const std::string jpeg = Rendered(server_, "jpeg", "label.jpg", {"-r100"});
  const std::string pwg =
      Rendered(server_, "pwgraster", "label.pwg", {"-r203", "-sColorModel=sgray"});
  ASSERT_FALSE(jpeg.empty());
  ASSERT_FALSE(pwg.empty());
  struct DarkCase {
    const char *name;
    const char *format;
    std::string file;
  };
  // The PNG has to stay first, since the first share measured becomes the one the others are
  // compared with.
  const std::vector<DarkCase> cases = {{"dark-png", "image/png", kPng},
                                       {"dark-pdf", "application/pdf", pdf},
                                       {"dark-jpeg", "image/jpeg", jpeg},
                                       {"dark-pwg", "image/pwg-raster", pwg}};
  // Zero means that no share has been taken yet.
  double png_share = 0;
  for (const auto &[name, format, file] : cases) {
    SCOPED_TRACE(name);
    const JobResult result = server_.Print("labels", file, format, name);
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    const double blank_share = BlankShare(server_.output(name));
    // If a label were 90% blank, printing it inverted would give a share of 0.10 and fail here; an
    // entirely blank one gives 1.0 and fails the upper bound.
    EXPECT_GT(blank_share, 0.7);
    EXPECT_LT(blank_share, 0.99);
    if (png_share == 0) {
      png_share = blank_share;
    }
    // The formats are rasterised by different routes, so their edges differ slightly. With a PNG
    // share of 0.90, anything from 0.85 to 0.95 passes.
    EXPECT_NEAR(blank_share, png_share, 0.05);
  }
}

TEST_F(ServerTest, RawJobPassesThroughUnchanged) {
  // The last two bytes follow the final command, are not printable text and have no line end, so a
  // filter that tidied lines, re-encoded text or dropped trailing data would change the output.
  const std::string raw = "SIZE 2.000,1.000\r\nCLS\r\nBAR 0,0,10,10\r\nPRINT 1,1\r\n\x01\xff";
  const JobResult result =
      server_.Print("labels", File("raw.druv", raw), "application/vnd.druv", "raw");
  ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.message;
  EXPECT_EQ(server_.output("raw"), raw);
}

// ---- Attributes ----------------------------------------------------------

TEST_F(ServerTest, AFolderGetsANewFilePerJobAndNeverWritesThroughALink) {
  // Two jobs of one name, and a link planted under the name the second
  // would get: each job a file of its own, whole, the link's target as it
  // was (writable by the server, which would otherwise write through it).
  const JobResult first = server_.Print("labels", kPng, "image/png", "same");
  ASSERT_EQ(first.state, IPP_JSTATE_COMPLETED) << first.message;
  const std::string target = File("target", "kept");
  ASSERT_EQ(chmod(target.c_str(), 0666), 0);
  const std::string next = "same-" + std::to_string(first.id + 1);
  ASSERT_EQ(symlink(target.c_str(), server_.dir().file("out/" + next + ".druv").c_str()), 0);
  const JobResult second = server_.Print("labels", kPng, "image/png", "same");
  ASSERT_EQ(second.state, IPP_JSTATE_COMPLETED) << second.message;
  ASSERT_EQ(second.id, first.id + 1);
  EXPECT_EQ(druvtest::ReadFile(target), "kept");
  std::vector<std::string> files = server_.Outputs();
  std::sort(files.begin(), files.end());
  const std::string first_file = "same-" + std::to_string(first.id) + ".druv";
  EXPECT_EQ(files, (std::vector<std::string>{first_file, next + "-2.druv", next + ".druv"}));
  const std::string printed = druvtest::ReadFile(server_.dir().file("out/" + first_file));
  EXPECT_TRUE(druvstream::Inspect(printed).ok());
  EXPECT_EQ(server_.output("same"), printed);
}

TEST_F(ServerTest, PassesCupsGetPrinterAttributesTest) {
  // This is the test file installed with CUPS, so the machine needs it at this path. The exit
  // status of ipptool is 0 only when the tests in the file pass.
  const druvtest::RunResult run =
      server_.IppTool("labels", "/usr/share/cups/ipptool/get-printer-attributes.test");
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

TEST_F(ServerTest, VendorAttributesHaveDefaultsAcceptValuesAndRefuseOthers) {
  // The scripts run in this order against the same printer. A status of 0 is wanted from the last
  // one too: the refusals are expectations inside the script, not failures of the run.
  for (const char *test : {"vendor-defaults.test", "vendor-set.test", "vendor-refused.test"}) {
    const druvtest::RunResult run =
        server_.IppTool("labels", std::string(DRUV_APP_TEST_DIR) + "/" + test);
    EXPECT_EQ(run.status, 0) << test << "\n" << run.out << run.err;
  }
}

TEST_F(ServerTest, SettingsReachTheJob) {
  ASSERT_EQ(server_.SetPrinter("labels", {{"label-mode-configured", "cutter"},
                                          {"druv-cut-occurrence-default", "every-copies"},
                                          {"druv-units-default", "millimeters"},
                                          {"printer-darkness-configured", "100"}}),
            IPP_STATUS_OK);
  const JobResult result = server_.Print("labels", kPng, "image/png", "settings",
                                         {{"copies", "2"},
                                          {"print-speed", "15240"},
                                          {"druv-mark-height", "400"},
                                          {"druv-media-method", "thermal-transfer"}});
  ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.message;
  const druvstream::Job job = Printed(server_, "settings");
  EXPECT_EQ(job.setup.density, 15);
  EXPECT_EQ(job.setup.speed, 6.0);
  EXPECT_EQ(job.setup.cutter, "2");
  EXPECT_EQ(job.setup.tear, "OFF");
  EXPECT_EQ(job.setup.ribbon, true);
  ASSERT_TRUE(job.setup.gap_height);
  EXPECT_EQ(job.setup.gap_height->unit, druvstream::Unit::kMillimetre);
  EXPECT_NEAR(job.setup.gap_height->value, 4.0, 0.05);
}

// ---- Restart -------------------------------------------------------------

TEST_F(ServerTest, DefaultsAndCommandBlocksSurviveARestart) {
  // PAPPL itself keeps neither of the first two in its state file.
  ASSERT_EQ(server_.SetPrinter("labels", {{"print-speed-default", "5080"},
                                          {"printer-darkness-configured", "0"},
                                          {"label-mode-configured", "peel-off"},
                                          {"druv-cut-interval-default", "7"}}),
            IPP_STATUS_OK);
  // The values file is edited between the stop and the next start, so a running server cannot
  // write it at the same time, and the blocks are there when the server loads its state.
  server_.Stop();
  // Blocks as the Commands page stores them.
  const std::string start_job = "~!T\r\n";
  // The length is given because the block holds a NUL: built from the literal alone, the string
  // would end after its first byte. The five bytes are ESC, NUL, X, CR and LF.
  const std::string end_label = std::string("\x1b\x00X\r\n", 5);
  // The old contents are read while the arguments are built, before the file is written again, so
  // the saved settings stay below the two new lines. The blocks are escaped because they hold line
  // ends and a NUL, which would break up a file of one key and value a line.
  druvtest::WriteFile(server_.dir().file("state/druv-printer-1.values"),
                      "cmd.start_job=" + druvapp::EscapeCommandBlock(start_job) + "\n" +
                          "cmd.end_label=" + druvapp::EscapeCommandBlock(end_label) + "\n" +
                          druvtest::ReadFile(server_.dir().file("state/druv-printer-1.values")));
  ASSERT_TRUE(server_.Start()) << server_.error();
  // Set as print-speed-default, the value is read back under the name printer-speed-default.
  EXPECT_EQ(server_.PrinterAttribute("labels", "printer-speed-default"), "5080");
  EXPECT_EQ(server_.PrinterAttribute("labels", "printer-darkness-configured"), "0");
  EXPECT_EQ(server_.PrinterAttribute("labels", "label-mode-configured"), "peel-off");
  EXPECT_EQ(server_.PrinterAttribute("labels", "druv-cut-interval-default"), "7");

  const JobResult result = server_.Print("labels", kPng, "image/png", "restarted");
  ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.message;
  const std::string out = server_.output("restarted");
  // Searching backwards from position 0 can only match at the start, so this asks that the block
  // be the very first bytes of the job.
  EXPECT_EQ(out.rfind(start_job, 0), 0u);
  // The end block has to follow the PRINT line directly, with its NUL intact.
  EXPECT_NE(out.find("PRINT 1,1\r\n" + end_label), std::string::npos);
  const druvstream::Job job = druvstream::Inspect(out);
  EXPECT_EQ(job.setup.density, 0);
  // 5080 hundredths of a millimetre per second / 2540 = 2.0 inches per second.
  EXPECT_EQ(job.setup.speed, 2.0);
  EXPECT_EQ(job.setup.peel, "ON");
}

TEST_F(ServerTest, ADeletedPrintersValuesGoWithIt) {
  ASSERT_EQ(server_.SetPrinter("labels", {{"print-speed-default", "5080"}}), IPP_STATUS_OK);
  const std::string values = server_.dir().file("state/druv-printer-1.values");
  // The file may appear only some time after the setting was accepted, so it is awaited for up to
  // 100 x 50 ms = 5 s. Without seeing it first, the check at the end would also pass for a file
  // that was never written.
  for (int i = 0; i < 100 && access(values.c_str(), F_OK) != 0; ++i) {
    usleep(50000);
  }
  ASSERT_EQ(access(values.c_str(), F_OK), 0);
  http_t *http = httpConnect2("127.0.0.1", server_.port(), nullptr, AF_INET, HTTP_ENCRYPTION_NEVER,
                              1, 10000, nullptr);
  ASSERT_NE(http, nullptr);
  // Deleting is an operation on the system, not on the printer, so it goes to the system's URI and
  // names the printer by its id. Id 1 is the same number as in the name of the values file.
  ipp_t *request = ippNewRequest(IPP_OP_DELETE_PRINTER);
  const std::string system_uri =
      "ipp://127.0.0.1:" + std::to_string(server_.port()) + "/ipp/system";
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "system-uri", nullptr, system_uri.c_str());
  ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "printer-id", 1);
  ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "test");
  // cupsDoRequest frees the request, so only the response is deleted here. The outcome is then
  // read from the last error, which has to happen before another CUPS call replaces it.
  ippDelete(cupsDoRequest(http, request, "/ipp/system"));
  EXPECT_EQ(cupsLastError(), IPP_STATUS_OK) << cupsLastErrorString();
  // Closed before the wait, since this connection is itself a client that could hold the deletion
  // back.
  httpClose(http);
  // PAPPL deletes a printer once its last client has gone, which after a
  // busy test can take several seconds: a generous bound.
  for (int i = 0; i < 1200 && access(values.c_str(), F_OK) == 0; ++i) {
    usleep(50000);
  }
  EXPECT_NE(access(values.c_str(), F_OK), 0);
}

// PAPPL's defaults page selects a darkness only on one of the levels' own
// percentages, and would send any other back as 0.
TEST_F(ServerTest, DarknessBetweenLevelsIsPutOnItsLevel) {
  ASSERT_EQ(server_.SetPrinter("labels", {{"printer-darkness-configured", "50"}}), IPP_STATUS_OK);
  std::string value;
  for (int i = 0; i < 100 && value != "53"; ++i) {
    usleep(50000);
    value = server_.PrinterAttribute("labels", "printer-darkness-configured");
  }
  EXPECT_EQ(value, "53");  // level 8 of 0..15
  const JobResult result = server_.Print("labels", kPng, "image/png", "level");
  ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.message;
  EXPECT_EQ(Printed(server_, "level").setup.density, 8);
}

// ---- Two printers at once ------------------------------------------------

TEST_F(ServerTest, TwoPrintersPrintTwentyJobsEachWithoutCrossTalk) {
  ASSERT_EQ(server_.AddPrinter("small", "druv_2inch-300dpi"), "");
  ASSERT_EQ(server_.SetPrinter("labels", {{"printer-darkness-configured", "100"}}), IPP_STATUS_OK);
  ASSERT_EQ(server_.SetPrinter("small", {{"printer-darkness-configured", "20"},
                                         {"label-mode-configured", "cutter"}}),
            IPP_STATUS_OK);
  struct Expect {
    std::string printer;
    std::int64_t density;
    double width;
    std::string cutter;
  };
  const Expect printers[] = {{"labels", 15, 4.0, "OFF"}, {"small", 3, 2.0, "1"}};
  std::vector<std::future<JobResult>> jobs;
  for (int i = 0; i < 20; ++i) {
    for (const Expect &p : printers) {
      const std::string name = p.printer + "-" + std::to_string(i);
      jobs.push_back(std::async(std::launch::async, [this, p, name] {
        return server_.Print(p.printer, kPng, "image/png", name, {{"copies", "2"}});
      }));
    }
  }
  for (auto &job : jobs) {
    const JobResult result = job.get();
    EXPECT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
  }
  for (int i = 0; i < 20; ++i) {
    for (const Expect &p : printers) {
      const std::string name = p.printer + "-" + std::to_string(i);
      SCOPED_TRACE(name);
      const druvstream::Job job = Printed(server_, name);
      EXPECT_TRUE(job.ok());
      ASSERT_EQ(job.labels.size(), 1u);
      EXPECT_EQ(job.labels[0].copies, 2);
      EXPECT_EQ(job.setup.density, p.density);
      EXPECT_EQ(job.setup.cutter, p.cutter);
      ASSERT_TRUE(job.setup.width);
      EXPECT_NEAR(job.setup.width->Inches(), p.width, 0.001);
    }
  }
}

// Jobs from many clients at once to one printer: a job that starts as
// another of the same printer ends is where PAPPL 1.3 had a job's device
// closed under it and the job marked completed with nothing printed.
TEST_F(ServerTest, ManyClientsOnePrinterEveryJobPrintedWhole) {
  constexpr int kClients = 8;
  constexpr int kJobsEach = 20;
  std::vector<std::future<std::vector<JobResult>>> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.push_back(std::async(std::launch::async, [this, c] {
      std::vector<JobResult> results;
      for (int j = 0; j < kJobsEach; ++j) {
        results.push_back(
            server_.Print("labels", kPng, "image/png", "job-" + std::to_string(c * kJobsEach + j)));
      }
      return results;
    }));
  }
  for (auto &client : clients) {
    for (const JobResult &result : client.get()) {
      EXPECT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    }
  }
  std::vector<std::string> unprinted;
  for (int n = 0; n < kClients * kJobsEach; ++n) {
    const druvstream::Job job = Printed(server_, "job-" + std::to_string(n));
    if (!job.ok() || job.labels.size() != 1) {
      unprinted.push_back("job-" + std::to_string(n));
    }
  }
  EXPECT_TRUE(unprinted.empty()) << ::testing::PrintToString(unprinted);
}

// ---- Bad input -----------------------------------------------------------

// A job's name is saved in the state one line each job: a line feed in it
// would add lines of the client's own there, read back on the next start.
TEST_F(ServerTest, ControlCharactersInAJobNameAreRefusedAndNothingIsSaved) {
  // The first name would add a whole line of its own if it were saved as it is. The tab and DEL
  // check that other control characters are refused too, DEL lying outside the range below 0x20.
  for (const char *name : {"x\nDeviceURI file:///tmp/elsewhere", "tab\there", "del\x7f"}) {
    SCOPED_TRACE(name);
    const JobResult refused = server_.Submit("labels", kPng, "image/png", name);
    EXPECT_EQ(refused.status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES) << refused.status_message;
    // An id of 0 means that no job was created, not one created and then aborted.
    EXPECT_EQ(refused.id, 0);
  }
  // A job that is taken saves the state: the refused names are not in it.
  ASSERT_EQ(server_.Print("labels", kPng, "image/png", "fine").state, IPP_JSTATE_COMPLETED);
  // All the regular files in the state folder are joined, so the test does not depend on which of
  // them holds a job's name.
  std::string saved;
  for (const auto &entry : std::filesystem::directory_iterator(server_.dir().file("state"))) {
    if (entry.is_regular_file()) {
      saved += druvtest::ReadFile(entry.path().string());
    }
  }
  // Finding the accepted job's name shows that the search covers the place where names are saved;
  // without it, the absence of the refused one would prove nothing.
  EXPECT_NE(saved.find("fine"), std::string::npos);
  EXPECT_EQ(saved.find("elsewhere"), std::string::npos);
}

TEST_F(ServerTest, BadInputEndsTheJobWithAReasonAndTheAppKeepsServing) {
  struct Bad {
    const char *name;
    std::string bytes;  // empty: the sample label
    const char *format;
    std::map<std::string, std::string> attrs;
    const char *reason;  // in the job's message, when not empty
  };
  const std::vector<Bad> cases = {
      {"garbage-png", "\x89PNG\r\n\x1a\nnot really a picture", "image/png", {}, "PNG"},
      {"garbage-jpeg", "\xff\xd8\xff\xe0 not really a picture", "image/jpeg", {}, ""},
      {"garbage-pwg", "RaS2 and then nothing of a raster", "image/pwg-raster", {}, ""},
      {"garbage-pdf", "%PDF-1.4\nbroken", "application/pdf", {}, "PDF"},
      {"zero-bytes", std::string(), "image/png", {}, ""},
      {"wrong-format", "plain text", "text/plain", {}, ""},
      {"interval-high", "", "image/png", {{"druv-cut-interval", "101"}}, "druv-cut-interval"},
      {"mark-negative", "", "image/png", {{"druv-mark-height", "-1"}}, "druv-mark-height"},
      {"units-unknown", "", "image/png", {{"druv-units", "furlongs"}}, "druv-units"},
      {"mirror-not-bool", "", "image/png", {{"druv-mirror-image", "7"}}, "druv-mirror-image"},
      {"pwg-300dpi", Raster(600, 300, 300, 1), "image/pwg-raster", {}, "resolution"},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    const bool sample = c.bytes.empty() && std::string(c.name) != "zero-bytes";
    const std::string file = sample ? kPng : File(c.name, c.bytes);
    const JobResult result = server_.Print("labels", file, c.format, c.name, c.attrs);
    // Refused at the request, or ended without printing.
    if (result.status < IPP_STATUS_ERROR_BAD_REQUEST) {
      EXPECT_EQ(result.state, IPP_JSTATE_ABORTED) << result.message;
      EXPECT_NE(result.message.find(c.reason), std::string::npos) << result.message;
    }
    EXPECT_EQ(server_.output(c.name), "");
  }
  // An unsupported value of PAPPL's own attributes is refused as well.
  const JobResult fast =
      server_.Print("labels", kPng, "image/png", "speed-high", {{"print-speed", "100000"}});
  EXPECT_EQ(fast.status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);

  const JobResult good = server_.Print("labels", kPng, "image/png", "after");
  EXPECT_EQ(good.state, IPP_JSTATE_COMPLETED);
  EXPECT_EQ(Printed(server_, "after").labels.size(), 1u);
}

// A black picture of width x height pixels as a PNG at 100 pixels per inch.
std::string BlackPng(unsigned width, unsigned height) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = width;
  image.height = height;
  image.format = PNG_FORMAT_GRAY;
  const std::vector<unsigned char> pixels(static_cast<std::size_t>(width) * height, 0);
  png_alloc_size_t size = 0;
  png_image_write_to_memory(&image, nullptr, &size, 0, pixels.data(), 0, nullptr);
  std::string bytes(size, '\0');
  png_image_write_to_memory(&image, bytes.data(), &size, 0, pixels.data(), 0, nullptr);
  bytes.resize(size);
  return bytes;
}

// A 4:1 picture on the 4 x 6 inch label: turned, it fills 1.5 x 6 inches
// of it (9 of 24 square inches); as it comes, 4 x 1 (4 of 24).
TEST_F(ServerTest, AWidePictureIsTurnedToFitTheLabel) {
  const std::string wide = File("wide.png", BlackPng(400, 100));
  struct Case {
    const char *name;
    int orientation;  // 0: none asked for
    double blank;     // share of the label left white
  };
  const Case cases[] = {
      {"no-orientation", 0, 1 - 9.0 / 24},
      {"portrait", IPP_ORIENT_PORTRAIT, 1 - 4.0 / 24},
      {"landscape", IPP_ORIENT_LANDSCAPE, 1 - 9.0 / 24},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const JobResult job =
        server_.Submit("labels", wide, "image/png", c.name, {}, [&c](ipp_t *request) {
          if (c.orientation) {
            ippAddInteger(request, IPP_TAG_JOB, IPP_TAG_ENUM, "orientation-requested",
                          c.orientation);
          }
        });
    ASSERT_GT(job.id, 0) << job.status_message;
    ASSERT_EQ(server_.Wait("labels", job).state, IPP_JSTATE_COMPLETED);
    EXPECT_NEAR(BlankShare(server_.output(c.name)), c.blank, 0.03);
  }
}

// A request with a document of this format (nullptr: none named); the
// answer's status.  Send-Document goes to a job Create-Job made first.
ipp_status_t SendDocument(const AppServer &server, ipp_op_t op, const char *format,
                          const std::string &file, int *job_id) {
  *job_id = 0;
  http_t *http = server.Connect();
  if (!http) {
    return IPP_STATUS_ERROR_SERVICE_UNAVAILABLE;
  }
  int created = 0;
  if (op == IPP_OP_SEND_DOCUMENT) {
    ipp_t *create = druvapptest::PrinterRequest(IPP_OP_CREATE_JOB, server.uri("labels"));
    ipp_t *answer = cupsDoRequest(http, create, "/ipp/print");
    ipp_attribute_t *id = ippFindAttribute(answer, "job-id", IPP_TAG_INTEGER);
    created = id ? ippGetInteger(id, 0) : 0;
    ippDelete(answer);
    EXPECT_GT(created, 0) << cupsLastErrorString();
  }
  ipp_t *request = druvapptest::PrinterRequest(op, server.uri("labels"), created);
  if (op == IPP_OP_SEND_DOCUMENT) {
    ippAddBoolean(request, IPP_TAG_OPERATION, "last-document", 1);
  }
  if (format) {
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format);
  }
  ipp_t *answer = op == IPP_OP_VALIDATE_JOB || op == IPP_OP_CREATE_JOB
                      ? cupsDoRequest(http, request, "/ipp/print")
                      : cupsDoFileRequest(http, request, "/ipp/print", file.c_str());
  const ipp_status_t status = cupsLastError();
  if (op == IPP_OP_PRINT_JOB || op == IPP_OP_CREATE_JOB) {
    ipp_attribute_t *id = ippFindAttribute(answer, "job-id", IPP_TAG_INTEGER);
    *job_id = id ? ippGetInteger(id, 0) : 0;
  }
  ippDelete(answer);
  httpClose(http);
  // A job whose document was refused waits for another: the test needs none.
  if (created > 0 && status >= IPP_STATUS_ERROR_BAD_REQUEST) {
    server.Cancel("labels", created);
  }
  return status;
}

TEST_F(ServerTest, AFormatTheAppCannotPrintIsRefusedAtTheDoor) {
  const std::string text = File("hello.txt", "hello world\n");
  // Text long enough to be judged by its first bytes before it has all come.
  const std::string long_text = File("long.txt", std::string(5000, 'a') + "\n");
  struct Case {
    ipp_op_t op;
    const char *format;
    const std::string *file;
  };
  const Case cases[] = {
      {IPP_OP_PRINT_JOB, "text/plain", &text},
      {IPP_OP_PRINT_JOB, "application/x-nonsense", &text},
      {IPP_OP_PRINT_JOB, "application/octet-stream", &text},
      {IPP_OP_PRINT_JOB, nullptr, &long_text},
      {IPP_OP_VALIDATE_JOB, "text/plain", &text},
      {IPP_OP_CREATE_JOB, "text/plain", &text},
      {IPP_OP_SEND_DOCUMENT, "text/plain", &text},
      {IPP_OP_SEND_DOCUMENT, "application/octet-stream", &long_text},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(ippOpString(c.op)) + " " + (c.format ? c.format : "(no format)") +
                 " " + *c.file);
    int id = 0;
    EXPECT_EQ(SendDocument(server_, c.op, c.format, *c.file, &id),
              IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED);
    EXPECT_EQ(id, 0);
  }
  // The command line says so, and no job is left behind.
  const druvtest::RunResult submitted = server_.Cli({"submit", "-d", "labels", text});
  EXPECT_NE(submitted.status, 0) << submitted.out;
  EXPECT_NE((submitted.out + submitted.err).find("not supported"), std::string::npos)
      << submitted.out << submitted.err;
  EXPECT_TRUE(server_.Outputs().empty());
  // What the app does print, sent without a format, still prints: a DRUV
  // job whose setup comes after a long start block and a long SIZE .. GAP
  // stretch too (the job's typing reads further than the door).
  const std::string comment = "REM " + std::string(90, 'x') + "\r\n";
  std::string padded;
  for (int i = 0; i < 10; ++i) {
    padded += comment;
  }
  padded += "SIZE 2.000,1.000\r\n";
  for (int i = 0; i < 20; ++i) {
    padded += "SPEED 4\r\n" + comment;
  }
  padded += "GAP 0.120,0\r\nCLS\r\nPRINT 1,1\r\n";
  const std::string short_raw =
      File("raw.druv", "SIZE 2.000,1.000\r\nGAP 0.120,0\r\nCLS\r\nPRINT 1,1\r\n");
  const std::string long_raw = File("padded.druv", padded);
  for (const auto &[format, file] : {std::pair<const char *, std::string>{nullptr, short_raw},
                                     {"application/octet-stream", long_raw},
                                     {"image/png", kPng}}) {
    SCOPED_TRACE(file);
    JobResult job;
    EXPECT_EQ(SendDocument(server_, IPP_OP_PRINT_JOB, format, file, &job.id), IPP_STATUS_OK);
    ASSERT_GT(job.id, 0);
    EXPECT_EQ(server_.Wait("labels", job).state, IPP_JSTATE_COMPLETED);
  }
}

// ---- PDF through CUPS ----------------------------------------------------

// The box of the dots (bits 0) of a job's one label, in inches from the
// label's top left corner; false without one whole bitmap.
struct InkBox {
  double left = 0, top = 0, right = 0, bottom = 0;
};
bool FindInkBox(const std::string &out, unsigned dpi, InkBox *box) {
  const druvstream::Job job = druvstream::Inspect(out);
  if (job.labels.size() != 1 || job.labels[0].bitmaps.size() != 1) {
    return false;
  }
  const druvstream::Bitmap &bitmap = job.labels[0].bitmaps[0];
  if (bitmap.received != bitmap.claimed() || bitmap.claimed() == 0) {
    return false;
  }
  std::int64_t left = INT64_MAX, top = INT64_MAX, right = -1, bottom = -1;
  for (std::int64_t y = 0; y < bitmap.height; ++y) {
    for (std::int64_t x = 0; x < bitmap.width_bytes * 8; ++x) {
      const auto byte = static_cast<unsigned char>(
          out[bitmap.data_offset + static_cast<std::uint64_t>(y * bitmap.width_bytes + x / 8)]);
      if (!(byte & (0x80 >> (x % 8)))) {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
  }
  if (right < 0) {
    return false;
  }
  *box = {static_cast<double>(bitmap.x + left) / dpi, static_cast<double>(bitmap.y + top) / dpi,
          static_cast<double>(bitmap.x + right + 1) / dpi,
          static_cast<double>(bitmap.y + bottom + 1) / dpi};
  return true;
}

// The value of a PPD's main keyword ("*DefaultPageSize: 4x6" gives "4x6").
std::string PpdValue(const std::string &ppd, const std::string &keyword) {
  const std::string key = "\n*" + keyword + ": ";
  const std::size_t at = ppd.find(key);
  if (at == std::string::npos) {
    return {};
  }
  const std::size_t from = at + key.size();
  return ppd.substr(from, ppd.find_first_of("\r\n", from) - from);
}

// Whether the PPD has the choice ("*PageSize 4x6/..." or "*PageSize 4x6:").
bool PpdHasChoice(const std::string &ppd, const std::string &option, const std::string &choice) {
  const std::string key = "\n*" + option + " " + choice;
  for (std::size_t at = ppd.find(key); at != std::string::npos; at = ppd.find(key, at + 1)) {
    const char next = ppd[at + key.size()];
    if (next == '/' || next == ':') {
      return true;
    }
  }
  return false;
}

// A CUPS queue made with "-m everywhere" on the app, as most desktops print:
// the PPD CUPS builds from the app's answer has a default size that exists
// and is the loaded label, and a colour model default that exists, for
// which CUPS asks auto-monochrome (the threshold); a PDF of the label's size
// printed with no options fills the label (its frame within 0.2 inch of
// every edge), borderless too, and the sample label comes out as dark as
// the same PDF sent to the app itself.
TEST(AppThroughCups, PdfPrintedOnAnEverywhereQueue) {
  const std::string missing = druve2e::MissingTools();
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  struct Case {
    const char *driver;
    unsigned dpi;
    double width, length;  // inches: the printer's first label size
  };
  const Case cases[] = {{"druv_4inch-203dpi", 203, 4, 6}, {"druv_2inch-300dpi", 300, 2, 1}};
  druve2e::Scheduler cups(std::string(DRUV_BUILD_DIR) + "/rastertodruv");
  ASSERT_TRUE(cups.ok()) << cups.error();
  AppServer app;
  ASSERT_TRUE(app.Start()) << app.error();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.driver);
    const std::string name =
        std::string("q") + std::to_string(c.dpi) + "_" + std::to_string(static_cast<int>(c.width));
    ASSERT_EQ(app.AddPrinter(name, c.driver), "");
    const druvtest::RunResult added =
        cups.Client("lpadmin", {"-p", name, "-E", "-v", app.uri(name), "-m", "everywhere"});
    ASSERT_EQ(added.status, 0) << added.out << added.err;
    // The scheduler writes the PPD lpadmin made once it has answered.
    const std::string ppd_file = cups.dir() + "/root/ppd/" + name + ".ppd";
    ASSERT_TRUE(druve2e::WaitForDirectory(
        cups.dir() + "/root/ppd",
        [&] {
          return druvtest::ReadFile(ppd_file).find("*CloseUI: *ColorModel") != std::string::npos;
        },
        20));
    const std::string ppd = druvtest::ReadFile(ppd_file);
    const std::string size = PpdValue(ppd, "DefaultPageSize");
    EXPECT_TRUE(PpdHasChoice(ppd, "PageSize", size)) << "*DefaultPageSize: " << size;
    const std::string model = PpdValue(ppd, "DefaultColorModel");
    EXPECT_TRUE(PpdHasChoice(ppd, "ColorModel", model)) << "*DefaultColorModel: " << model;
    // A frame 0.05 inch inside the page's edges.
    const double w = c.width * 72, h = c.length * 72;
    const std::string ps = "%!PS\n<< /PageSize [" + std::to_string(w) + " " + std::to_string(h) +
                           "] >> setpagedevice\n4 setlinewidth 5.6 5.6 " +
                           std::to_string(w - 11.2) + " " + std::to_string(h - 11.2) +
                           " rectstroke\nshowpage\n";
    const std::string pdf = app.dir().file(name + ".pdf");
    ASSERT_EQ(druve2e::MakePdf(ps, pdf), "");
    // With no options, and borderless as a client may still ask.
    EXPECT_TRUE(PpdHasChoice(ppd, "PageSize", size + ".Borderless"));
    for (const std::string &title : {name, name + "-borderless"}) {
      SCOPED_TRACE(title);
      std::vector<std::string> args = {"-t", title};
      if (title != name) {
        args.insert(args.end(), {"-o", "PageSize=" + size + ".Borderless"});
      }
      std::string error;
      const int id = cups.Print(name, pdf, args, &error);
      ASSERT_GT(id, 0) << error;
      const druve2e::JobOutcome outcome = cups.Wait(id);
      ASSERT_EQ(outcome.state, IPP_JSTATE_COMPLETED) << outcome.message << cups.JobLog(id);
      const std::string out = app.output(title);
      const druvstream::Job job = druvstream::Inspect(out);
      ASSERT_TRUE(job.setup.width && job.setup.length) << out.size() << " bytes";
      EXPECT_NEAR(job.setup.width->Inches(), c.width, 0.01);
      EXPECT_NEAR(job.setup.length->Inches(), c.length, 0.01);
      InkBox box;
      ASSERT_TRUE(FindInkBox(out, c.dpi, &box));
      EXPECT_LT(box.left, 0.2);
      EXPECT_LT(box.top, 0.2);
      EXPECT_GT(box.right, c.width - 0.2);
      EXPECT_GT(box.bottom, c.length - 0.2);
    }
    // What CUPS asked for: the bi-level default, not the dither.
    ipp_t *jobs = druvapptest::PrinterRequest(IPP_OP_GET_JOBS, app.uri(name));
    ippAddString(jobs, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "completed");
    ippAddString(jobs, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "print-color-mode");
    ipp_t *asked = app.Ask(jobs);
    int seen = 0;
    for (ipp_attribute_t *mode = ippFindAttribute(asked, "print-color-mode", IPP_TAG_ZERO); mode;
         mode = ippFindNextAttribute(asked, "print-color-mode", IPP_TAG_ZERO), ++seen) {
      EXPECT_STREQ(ippGetString(mode, 0, nullptr), "auto-monochrome");
    }
    ippDelete(asked);
    EXPECT_EQ(seen, 2);
  }
  const std::string pdf = app.dir().file("label.pdf");
  ASSERT_EQ(druve2e::MakePdf(kLabelPs, pdf), "");
  std::string error;
  const int id = cups.Print("q203_4", pdf, {"-t", "cupsjob"}, &error);
  ASSERT_GT(id, 0) << error;
  const druve2e::JobOutcome outcome = cups.Wait(id);
  ASSERT_EQ(outcome.state, IPP_JSTATE_COMPLETED) << outcome.message << cups.JobLog(id);
  const JobResult direct = app.Print("q203_4", pdf, "application/pdf", "direct");
  ASSERT_EQ(direct.state, IPP_JSTATE_COMPLETED) << direct.message;
  const double direct_share = BlankShare(app.output("direct"));
  EXPECT_GT(direct_share, 0.7);
  EXPECT_LT(direct_share, 0.99);
  EXPECT_NEAR(BlankShare(app.output("cupsjob")), direct_share, 0.05);
}

// The sample label drawn by MuPDF looks as Ghostscript drew it for the app
// before (with the arguments it had), through the same job path: the same
// dots but for the edges of lines and type, where Ghostscript fills every
// pixel an edge touches (what widened bars by a dot) and MuPDF the pixels
// an edge mostly covers.  And as the CUPS driver's queue prints it.
TEST(AppThroughCups, PdfLabelAgreesWithGhostscriptsDots) {
  const std::string missing = druve2e::MissingTools();
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  AppServer app;
  ASSERT_TRUE(app.Start()) << app.error();
  ASSERT_EQ(app.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const std::string pdf = app.dir().file("label.pdf");
  ASSERT_EQ(druve2e::MakePdf(kLabelPs, pdf), "");
  const std::string pwg = app.dir().file("label.pwg");
  const druvtest::RunResult drawn = druvtest::Run(
      {druve2e::FindProgram("gs"), "-q", "-dSAFER", "-dBATCH", "-dNOPAUSE", "-dNOINTERPOLATE",
       "-sDEVICE=pwgraster", "-dcupsColorSpace=18", "-dcupsBitsPerColor=8", "-r203x203",
       "-dDEVICEWIDTHPOINTS=288", "-dDEVICEHEIGHTPOINTS=432", "-dFIXEDMEDIA", "-dPDFFitPage",
       "-sOutputFile=" + pwg, "-f", pdf});
  ASSERT_EQ(drawn.status, 0) << drawn.err;
  const JobResult mupdf = app.Print("labels", pdf, "application/pdf", "mupdf");
  ASSERT_EQ(mupdf.state, IPP_JSTATE_COMPLETED) << mupdf.message;
  const JobResult gs = app.Print("labels", pwg, "image/pwg-raster", "gs");
  ASSERT_EQ(gs.state, IPP_JSTATE_COMPLETED) << gs.message;
  const std::vector<druvstream::Canvas> ours = Pictures(app.output("mupdf"));
  const std::vector<druvstream::Canvas> before = Pictures(app.output("gs"));
  ASSERT_EQ(ours.size(), 1u);
  ASSERT_EQ(before.size(), 1u);
  const druvstream::Canvas &a = ours[0], &b = before[0];
  ASSERT_EQ(a.width(), b.width());
  ASSERT_EQ(a.height(), b.height());
  std::size_t same = 0, ink_a = 0, ink_b = 0;
  for (std::size_t y = 0; y < a.height(); ++y) {
    for (std::size_t x = 0; x < a.width(); ++x) {
      same += a.Black(x, y) == b.Black(x, y);
      ink_a += a.Black(x, y);
      ink_b += b.Black(x, y);
    }
  }
  const double area = static_cast<double>(a.width() * a.height());
  // 97.9 % of the dots alike (the edges), and no more than a little less ink.
  EXPECT_GE(static_cast<double>(same) / area, 0.975);
  EXPECT_NEAR(static_cast<double>(ink_a) / area, static_cast<double>(ink_b) / area, 0.02);
  EXPECT_LE(ink_a, ink_b) << "MuPDF's edges are no wider than Ghostscript's";

  // The CUPS driver's queue with the shipped PPD and its threshold (as the
  // app's bi-level default is), through CUPS's own Ghostscript: the same
  // label size, resolution and placement.  The driver's renderer fills every
  // dot an edge touches, so it has a little more ink at every edge (a line a
  // dot wider) and 97.9 % of the dots alike; every dot that differs but a
  // few has its colour beside it in the other picture.
  druve2e::Scheduler cups(std::string(DRUV_BUILD_DIR) + "/rastertodruv");
  ASSERT_TRUE(cups.ok()) << cups.error();
  ASSERT_EQ(cups.AddQueue("driver", std::string(DRUV_PPD_DIR) + "/druv4203.ppd"), "");
  std::string error;
  const int id = cups.Print("driver", pdf, {"-o", "ColorOption=None"}, &error);
  ASSERT_GT(id, 0) << error;
  const druve2e::JobOutcome outcome = cups.Wait(id);
  ASSERT_EQ(outcome.state, IPP_JSTATE_COMPLETED) << outcome.message << cups.JobLog(id);
  ASSERT_TRUE(outcome.captured);
  const druvstream::Job driver_job = druvstream::Inspect(outcome.data);
  const druvstream::Job app_job = druvstream::Inspect(app.output("mupdf"));
  ASSERT_EQ(driver_job.labels.size(), 1u);
  ASSERT_EQ(app_job.labels.size(), 1u);
  EXPECT_EQ(driver_job.labels[0].width, app_job.labels[0].width);
  EXPECT_EQ(driver_job.labels[0].length, app_job.labels[0].length);
  const std::vector<druvstream::Canvas> driver = Pictures(outcome.data);
  ASSERT_EQ(driver.size(), 1u);
  const druvstream::Canvas &d = driver[0];
  ASSERT_EQ(d.width(), a.width());
  ASSERT_EQ(d.height(), a.height());
  // Whether `c` has the colour `black` at (x, y) or a dot beside it.
  auto beside = [](const druvstream::Canvas &c, std::size_t x, std::size_t y, bool black) {
    for (std::size_t v = y == 0 ? 0 : y - 1; v <= y + 1 && v < c.height(); ++v) {
      for (std::size_t u = x == 0 ? 0 : x - 1; u <= x + 1 && u < c.width(); ++u) {
        if (c.Black(u, v) == black) {
          return true;
        }
      }
    }
    return false;
  };
  std::size_t alike = 0, near = 0, ink_d = 0;
  for (std::size_t y = 0; y < a.height(); ++y) {
    for (std::size_t x = 0; x < a.width(); ++x) {
      alike += a.Black(x, y) == d.Black(x, y);
      near += beside(d, x, y, a.Black(x, y)) && beside(a, x, y, d.Black(x, y));
      ink_d += d.Black(x, y);
    }
  }
  EXPECT_GE(static_cast<double>(alike) / area, 0.975);
  EXPECT_GE(static_cast<double>(near) / area, 0.999) << "alike to a dot";
  EXPECT_LE(ink_a, ink_d) << "the app's edges are no wider than the driver's";
  EXPECT_NEAR(static_cast<double>(ink_a) / area, static_cast<double>(ink_d) / area, 0.02);
}

}  // namespace
