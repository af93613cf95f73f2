// The app as a new user meets it: the first start, documents fitted and
// counted, values checked where they enter, settings that reach the label.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <png.h>

#include "app_server.h"
#include "druvstream.h"
#include "label_dots.h"
#include "labels_printer_test.h"
#include "numbered_label.h"
#include "printers/test-page.h"
#include "raster_writer.h"
#include "scheduler.h"
#include "web/label-page.h"

namespace {

using druvapptest::AppServer;
using druvapptest::JobResult;
using druvapptest::Pictures;
using druvapptest::Printed;

const std::string kPng = std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png";

unsigned Mode(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool SameDots(const druvstream::Canvas &a, const druvstream::Canvas &b) {
  if (a.width() != b.width() || a.height() != b.height()) {
    return false;
  }
  for (std::size_t y = 0; y < a.height(); ++y) {
    for (std::size_t x = 0; x < a.width(); ++x) {
      if (a.Black(x, y) != b.Black(x, y)) {
        return false;
      }
    }
  }
  return true;
}

bool BlackIn(const druvstream::Canvas &c, std::size_t x0, std::size_t y0, std::size_t x1,
             std::size_t y1) {
  for (std::size_t y = y0; y < y1 && y < c.height(); ++y) {
    for (std::size_t x = x0; x < x1 && x < c.width(); ++x) {
      if (c.Black(x, y)) {
        return true;
      }
    }
  }
  return false;
}

// A 4 x 6 inch page (100 dpi for the PNG) with a frame 0.1 inch thick at its
// edges.
std::string FramePng(const std::string &path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = 400;
  image.height = 600;
  image.format = PNG_FORMAT_GRAY;
  std::vector<png_byte> pixels(400 * 600, 255);
  for (unsigned y = 0; y < 600; ++y) {
    for (unsigned x = 0; x < 400; ++x) {
      if (x < 10 || x >= 390 || y < 10 || y >= 590) {
        pixels[y * 400 + x] = 0;
      }
    }
  }
  png_image_write_to_file(&image, path.c_str(), 0, pixels.data(), 0, nullptr);
  return path;
}

constexpr const char *kFramePs =
    "%!PS\n<< /PageSize [288 432] >> setpagedevice\n"
    "0 0 288 7 rectfill 0 425 288 7 rectfill 0 0 7 432 rectfill 281 0 7 432 rectfill\n"
    "showpage\n";

// Three 4 x 6 inch pages told apart by a bar at a place of their own.
constexpr const char *kThreePagesPs =
    "%!PS\n<< /PageSize [288 432] >> setpagedevice\n"
    "0 0 100 432 rectfill showpage\n"
    "100 0 88 432 rectfill showpage\n"
    "188 0 100 432 rectfill showpage\n";

// True when a server accepts connections on the domain socket.
bool Answers(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) {
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const bool answered = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  close(fd);
  return answered;
}

// Ends what is left of the servers commands started in the server's TMPDIR:
// each logs to pappl<pid>.log in it or in its socket's folder (the socket's
// name with ".d" for ".sock").
void EndServersOf(const AppServer &server) {
  const std::string socket = server.socket_path();
  for (const std::string &dir :
       {server.dir().file("tmp"), socket.substr(0, socket.rfind(".sock")) + ".d"}) {
    DIR *d = opendir(dir.c_str());
    while (const dirent *entry = d ? readdir(d) : nullptr) {
      int pid = 0;
      char rest[8] = "";
      if (std::sscanf(entry->d_name, "pappl%d.%7s", &pid, rest) == 2 &&
          std::strcmp(rest, "log") == 0 && pid > 1 &&
          druvtest::ReadFile("/proc/" + std::to_string(pid) + "/cmdline")
                  .find("druv-printer-app") != std::string::npos) {
        kill(pid, SIGKILL);
      }
    }
    if (d) {
      closedir(d);
    }
  }
}

// ---- First start -----------------------------------------------------------

// The test's HOME has no .config: the server and a command that starts a
// server of its own make the folders (the user's only) and work.
TEST(AppFirstStart, ServerMakesItsFoldersForANewUser) {
  AppServer server;
  ASSERT_TRUE(server.Start(false)) << server.error();
  const std::string state = server.dir().file(".config/druv-printer-app");
  EXPECT_EQ(Mode(server.dir().file(".config")), 0700u);
  EXPECT_EQ(Mode(state), 0700u);
  EXPECT_EQ(Mode(state + "/spool"), 0700u);
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const JobResult result = server.Print("labels", kPng, "image/png", "first");
  EXPECT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.message;
}

// The server a command started ends with the test (its socket file stays,
// but nothing answers on it).
void ShutDownCommandsServer(const AppServer &server) {
  const std::string socket = server.socket_path();
  for (int i = 0; i < 50 && Answers(socket); ++i) {
    if (i % 10 == 0) {
      server.Cli({"shutdown"});
    }
    usleep(100000);
  }
  EXPECT_FALSE(Answers(socket)) << "the command's server is still running";
  EndServersOf(server);
}

TEST(AppFirstStart, ACommandStartsItsOwnServerForANewUser) {
  AppServer server;
  EXPECT_EQ(server.AddPrinter("labels", "druv_2inch-203dpi"), "");
  const druvtest::RunResult listed = server.Cli({"printers"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("labels"), std::string::npos) << listed.out;
  EXPECT_EQ(Mode(server.dir().file(".config/druv-printer-app/spool")), 0700u);
  ShutDownCommandsServer(server);
}

// Installed in a folder on PATH and run by its name alone, with no server
// running: the command starts one.
TEST(AppFirstStart, ACommandRunByNameStartsItsOwnServer) {
  AppServer server;
  const druvtest::RunResult listed = server.CliByName({"printers"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_EQ(listed.out.find("Unable to start server"), std::string::npos) << listed.out;
  const druvtest::RunResult added =
      server.CliByName({"add", "-d", "labels", "-m", "druv_2inch-203dpi", "-v",
                        "file://" + server.dir().file("out")});
  EXPECT_EQ(added.status, 0) << added.out;
  EXPECT_NE(server.CliByName({"printers"}).out.find("labels"), std::string::npos);
  ShutDownCommandsServer(server);
}

// ---- Values checked at the door -------------------------------------------

class UserTest : public druvapptest::LabelsPrinterTest {
 protected:
  // A job request of this operation with the attributes; its status and
  // status message.
  ipp_status_t JobRequest(ipp_op_t op, const std::map<std::string, std::string> &attrs,
                          std::string *message) {
    ipp_t *request = druvapptest::PrinterRequest(op, server_.uri("labels"));
    for (const auto &[name, value] : attrs) {
      druvapptest::AddTypedAttribute(request, IPP_TAG_JOB, name, value);
    }
    return server_.Send(request, message);
  }
};

// Each bad default, through IPP and through the command line, is refused
// naming the attribute, and the printer keeps the value it had.
TEST_F(UserTest, BadDefaultsAreRefusedAndNothingIsStored) {
  struct Case {
    const char *name;
    const char *value;             // as -o gives it
    const char *option = nullptr;  // -o's name, when not the attribute's
  };
  const std::vector<Case> cases = {
      {"druv-units-default", "furlongs"},       {"druv-cut-interval-default", "0"},
      {"druv-media-method-default", "ink"},     {"druv-mark-height-default", "9999"},
      {"label-mode-configured", "none"},        {"print-speed-default", "1524"},
      {"printer-darkness-configured", "101"},   {"label-tear-offset-configured", "9000"},
      {"printer-resolution-default", "300dpi"}, {"media-default", "na_letter_8.5x11in", "media"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = server_.PrinterAttribute("labels", c.name);
    std::string message;
    const std::string value = std::string(c.name) == "printer-resolution-default" ? "" : c.value;
    if (!value.empty()) {
      EXPECT_EQ(server_.SetPrinter("labels", {{c.name, value}}, &message),
                IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
      EXPECT_NE(message.find(c.name), std::string::npos) << message;
    }
    const druvtest::RunResult modify =
        server_.Cli({"modify", "-d", "labels", "-o",
                     std::string(c.option ? c.option : c.name) + "=" + c.value});
    EXPECT_NE(modify.status, 0) << modify.out;
    EXPECT_EQ(server_.PrinterAttribute("labels", c.name), before);
  }
  // A new printer with a bad default is not made.
  const druvtest::RunResult add = server_.Cli({"add", "-d", "bad", "-m", "druv_4inch-203dpi", "-v",
                                               "file://" + server_.dir().file("out") + "?ext=druv",
                                               "-o", "print-speed-default=1524"});
  EXPECT_NE(add.status, 0) << add.out;
  EXPECT_EQ(server_.Cli({"printers"}).out.find("bad"), std::string::npos);
  // Good values pass, and the printer still prints.
  EXPECT_EQ(server_.SetPrinter("labels", {{"druv-units-default", "inches"}}), IPP_STATUS_OK);
  EXPECT_EQ(server_.Print("labels", kPng, "image/png", "after").state, IPP_JSTATE_COMPLETED);
}

// A device the command line cannot give is refused with what to do: a
// file:// path the server cannot write (PAPPL said only "Unsupported
// smi55357-device-uri uri value."), and modify's -v, which PAPPL took
// without changing the device.
TEST_F(UserTest, DevicesThatCannotBeUsedSayWhatToDo) {
  const std::string missing = server_.dir().file("missing");
  // Not the server's to write into, whichever user it runs as.
  const std::string locked = server_.dir().file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0555), 0);
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"add", "-d", "new", "-m", "druv_4inch-203dpi", "-v", "file://" + missing + "/out.prn"},
       "druv-printer-app: Unable to add printer: The device file://" + missing +
           "/out.prn: there is no folder " + missing + ": create it (mkdir -p " + missing +
           ") and let the server's user write there.\n"},
      {{"add", "-d", "new", "-m", "druv_4inch-203dpi", "-v", locked + "/out.prn"},
       "druv-printer-app: Unable to add printer: The device file://" + locked +
           "/out.prn: there is no file " + locked + "/out.prn and the server cannot write into " +
           locked +
           " (Permission denied): let the server's user write there, or give another "
           "path.\n"},
      {{"modify", "-d", "labels", "-o", "printer-darkness=40", "-v", "file://" + missing},
       "druv-printer-app: modify cannot change a printer's device: delete the printer and add "
       "it again with -v (and its defaults with -o).\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.args.back());
    const druvtest::RunResult run = server_.Cli(c.args);
    EXPECT_EQ(run.out + run.err, c.message);
    EXPECT_NE(run.status, 0);
  }
  EXPECT_EQ(server_.Cli({"printers"}).out.find("new"), std::string::npos);
  EXPECT_NE(server_.PrinterAttribute("labels", "printer-darkness-configured"), "40");
}

// A file not there yet, in a folder the server can write, is a place to
// print to for the command line as for Add Printer: the first job makes it.
TEST_F(UserTest, AFileNotThereYetIsAPlaceToPrintTo) {
  const std::string file = server_.dir().file("new.prn");
  const druvtest::RunResult added =
      server_.Cli({"add", "-d", "new", "-m", "druv_4inch-203dpi", "-v", file});
  ASSERT_EQ(added.status, 0) << added.out << added.err;
  EXPECT_NE(access(file.c_str(), F_OK), 0) << "made before any job";
  EXPECT_EQ(server_.Print("new", kPng, "image/png", "first").state, IPP_JSTATE_COMPLETED);
  EXPECT_EQ(druvtest::ReadFile(file).rfind("SIZE ", 0), 0u);
}

// Bad job values are refused by Print-Job, Create-Job and Validate-Job:
// no job is made, nothing reaches the printer.
TEST_F(UserTest, BadJobValuesAreRefusedBeforeAJobIsMade) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"druv-units", "furlongs"},      {"druv-cut-interval", "101"},
      {"druv-mark-height", "-1"},      {"druv-mirror-image", "7"},
      {"print-speed", "100000"},       {"media", "iso_a4_210x297mm"},
      {"media", "custom_9x1in_9x1in"}, {"print-color-mode", "color"},
      {"job-hold-until", "tomorrow"},
  };
  for (const auto &[name, value] : cases) {
    SCOPED_TRACE(name + "=" + value);
    for (ipp_op_t op : {IPP_OP_VALIDATE_JOB, IPP_OP_CREATE_JOB}) {
      std::string message;
      EXPECT_EQ(JobRequest(op, {{name, value}}, &message), IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES);
      EXPECT_NE(message.find(name), std::string::npos) << message;
    }
    const JobResult result = server_.Print("labels", kPng, "image/png", "bad", {{name, value}});
    EXPECT_EQ(result.status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES) << result.status_message;
    EXPECT_EQ(result.id, 0);
    const druvtest::RunResult submit =
        server_.Cli({"submit", "-d", "labels", "-o", name + "=" + value, kPng});
    EXPECT_NE(submit.status, 0) << submit.out;
  }
  // No job at all (a sanitizer build's own report may follow the list).
  const std::string jobs = server_.Cli({"jobs", "-d", "labels"}).out;
  EXPECT_FALSE(std::regex_search(jobs, std::regex("(^|\n)[0-9]+ "))) << jobs;
}

// A custom size named by "media" is honoured as the same size by media-col.
TEST_F(UserTest, CustomMediaNameIsHonoured) {
  const JobResult result =
      server_.Print("labels", kPng, "image/png", "custom", {{"media", "custom_3x1.5in_3x1.5in"}});
  ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
  const druvstream::Job job = Printed(server_, "custom");
  ASSERT_TRUE(job.setup.width && job.setup.length);
  EXPECT_NEAR(job.setup.width->Inches(), 3.0, 0.001);
  EXPECT_NEAR(job.setup.length->Inches(), 1.5, 0.001);
}

// Tear offset and label mode, set through IPP and the command line, reach
// the printer's bytes.
TEST_F(UserTest, TearOffsetAndLabelModeReachThePrinter) {
  ASSERT_EQ(server_.SetPrinter("labels", {{"label-tear-offset-configured", "300"}}), IPP_STATUS_OK);
  EXPECT_EQ(server_.PrinterAttribute("labels", "label-tear-offset-configured"), "300");
  ASSERT_EQ(server_.Print("labels", kPng, "image/png", "tear").state, IPP_JSTATE_COMPLETED);
  ASSERT_TRUE(Printed(server_, "tear").setup.offset);
  EXPECT_NEAR(Printed(server_, "tear").setup.offset->Inches(), 3.0 / 25.4, 0.002);

  const druvtest::RunResult modify = server_.Cli(
      {"modify", "-d", "labels", "-o", "label-tear-offset=-2mm", "-o", "label-mode=peel-off"});
  ASSERT_EQ(modify.status, 0) << modify.out;
  EXPECT_EQ(server_.PrinterAttribute("labels", "label-mode-configured"), "peel-off");
  ASSERT_EQ(server_.Print("labels", kPng, "image/png", "peel").state, IPP_JSTATE_COMPLETED);
  const druvstream::Job job = Printed(server_, "peel");
  EXPECT_EQ(job.setup.peel, "ON");
  ASSERT_TRUE(job.setup.offset);
  EXPECT_NEAR(job.setup.offset->Inches(), -2.0 / 25.4, 0.002);
  // A job cannot set them, and is told so instead of printing without them.
  const druvtest::RunResult submit =
      server_.Cli({"submit", "-d", "labels", "-o", "label-mode=cutter", kPng});
  EXPECT_NE(submit.status, 0);
  EXPECT_NE(submit.out.find("modify"), std::string::npos) << submit.out;
}

// The stock's media type sets how the printer finds each label.
TEST_F(UserTest, MediaTypeSetsTheSensing) {
  const std::string media = server_.PrinterAttribute("labels", "media-default");
  for (const auto &[type, sensing] : std::vector<std::pair<std::string, druvstream::Sensing>>{
           {"continuous", druvstream::Sensing::kContinuous},
           {"black-mark", druvstream::Sensing::kBlackMark},
           {"labels", druvstream::Sensing::kGap}}) {
    SCOPED_TRACE(type);
    const druvtest::RunResult modify =
        server_.Cli({"modify", "-d", "labels", "-o", "media=" + media, "-o", "media-type=" + type});
    ASSERT_EQ(modify.status, 0) << modify.out;
    ASSERT_EQ(server_.Print("labels", kPng, "image/png", type).state, IPP_JSTATE_COMPLETED);
    EXPECT_EQ(Printed(server_, type).setup.sensing, sensing);
  }
}

// "options" lists the label settings too, each with its values and the
// printer's default; the names it lists set what they say; sizes are given
// exactly.
TEST_F(UserTest, OptionsListTheLabelSettingsWithTheirValues) {
  ASSERT_EQ(
      server_
          .Cli({"modify", "-d", "labels", "-o", "druv-units=inches", "-o", "printer-darkness=40"})
          .status,
      0);
  const druvtest::RunResult options = server_.Cli({"options", "-d", "labels"});
  ASSERT_EQ(options.status, 0) << options.out;
  for (const char *line :
       {"-o druv-units=inches (default)", "-o druv-units=millimeters",
        "-o druv-cut-interval=1 to 100", "-o druv-mirror-image=false (default)",
        "-o druv-media-method=thermal-transfer", "-o label-mode=peel-off", "-o label-tear-offset=",
        // sizes exact, in the unit of their name first
        "-o media=oe_4x6-label_4x6in (4x6in or 101.6x152.4mm) (default)\n",
        "-o media=oe_2-25x1-25-label_2.25x1.25in (2.25x1.25in or 57.15x31.75mm)\n",
        "-o media=om_57x32-label_57x32mm (57x32mm or 2.244x1.26in)\n"}) {
    EXPECT_NE(options.out.find(line), std::string::npos) << line << "\n" << options.out;
  }
  EXPECT_EQ(server_.PrinterAttribute("labels", "printer-darkness-configured"), "40");
}

// The web address while the server runs; once it is gone a script sees
// it in the exit status too.
TEST_F(UserTest, StatusShowsTheWebAddressAndFailsWithoutAServer) {
  const druvtest::RunResult status = server_.Cli({"status"});
  ASSERT_EQ(status.status, 0) << status.out;
  const std::string address =
      "Web interface: http://localhost:" + std::to_string(server_.port()) + "/";
  EXPECT_NE(status.out.find(address), std::string::npos) << status.out;
  server_.Stop();
  const druvtest::RunResult stopped = server_.Cli({"status"});
  EXPECT_NE(stopped.status, 0) << stopped.out;
  EXPECT_NE(stopped.out.find("Server is not running."), std::string::npos) << stopped.out;
}

// ---- The command line as its manual has it ------------------------------

// A printer added while the server runs can be made the default and
// deleted; submit's -n gives the copies and -t the job's one name; status
// -d gives the printer's state.
TEST_F(UserTest, CommandLineDoesWhatItsManualSays) {
  ASSERT_EQ(server_.AddPrinter("spare", "druv_2inch-203dpi"), "");
  const druvtest::RunResult made_default = server_.Cli({"default", "-d", "spare"});
  EXPECT_EQ(made_default.status, 0) << made_default.out;
  const druvtest::RunResult deleted = server_.Cli({"delete", "-d", "spare"});
  EXPECT_EQ(deleted.status, 0) << deleted.out;
  const druvtest::RunResult listed = server_.Cli({"printers"});
  EXPECT_EQ(listed.out.find("spare"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("labels"), std::string::npos) << listed.out;

  const druvtest::RunResult submitted =
      server_.Cli({"submit", "-d", "labels", "-n", "2", "-t", "Two Copies", kPng});
  ASSERT_EQ(submitted.status, 0) << submitted.out;
  const int id = std::atoi(submitted.out.substr(submitted.out.find('-') + 1).c_str());
  ASSERT_GT(id, 0) << submitted.out;
  const JobResult ended = server_.Wait("labels", id, 30);
  ASSERT_EQ(ended.state, IPP_JSTATE_COMPLETED) << ended.message;
  const druvstream::Job job = Printed(server_, "Two Copies");
  ASSERT_EQ(job.labels.size(), 1u);
  EXPECT_EQ(job.labels[0].copies, 2);
  ipp_t *response = server_.Ask(
      druvapptest::PrinterRequest(IPP_OP_GET_JOB_ATTRIBUTES, server_.uri("labels"), id, nullptr));
  int names = 0;
  for (ipp_attribute_t *a = ippFirstAttribute(response); a; a = ippNextAttribute(response)) {
    names += ippGetName(a) && std::strcmp(ippGetName(a), "job-name") == 0;
  }
  ippDelete(response);
  EXPECT_EQ(names, 1);
  const druvtest::RunResult jobs = server_.Cli({"jobs", "-d", "labels"});
  EXPECT_NE(jobs.out.find("Two Copies"), std::string::npos) << jobs.out;

  const druvtest::RunResult status = server_.Cli({"status", "-d", "labels"});
  EXPECT_EQ(status.status, 0) << status.out;
  EXPECT_NE(status.out.find("labels: idle"), std::string::npos) << status.out;
}

// ---- Copies, counts and fitting -----------------------------------------

// Collated copies repeat the document (PRINT 1 each), uncollated ones print
// each label n times; both count every label as an impression.
TEST_F(UserTest, CopiesOfAThreePagePdfInTheirOrderAndCounted) {
  const std::string missing = druve2e::MissingTools();
  if (!missing.empty()) {
    GTEST_SKIP() << missing;
  }
  const std::string pdf = server_.dir().file("three.pdf");
  ASSERT_EQ(druve2e::MakePdf(kThreePagesPs, pdf), "");
  struct Case {
    const char *name;
    std::map<std::string, std::string> attrs;
    std::vector<int> order;  // pages of the labels, 0-based
    std::int64_t copies;     // each label's PRINT count
  };
  const std::vector<Case> cases = {
      {"collated-default", {{"copies", "2"}}, {0, 1, 2, 0, 1, 2}, 1},
      {"collated",
       {{"copies", "2"}, {"multiple-document-handling", "separate-documents-collated-copies"}},
       {0, 1, 2, 0, 1, 2},
       1},
      {"uncollated",
       {{"copies", "2"}, {"multiple-document-handling", "separate-documents-uncollated-copies"}},
       {0, 1, 2},
       2},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const JobResult result = server_.Print("labels", pdf, "application/pdf", c.name, c.attrs);
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    const std::string out = server_.output(c.name);
    const druvstream::Job job = druvstream::Inspect(out);
    ASSERT_EQ(job.labels.size(), c.order.size());
    for (const auto &label : job.labels) {
      EXPECT_EQ(label.copies, c.copies);
    }
    const std::vector<druvstream::Canvas> pictures = Pictures(out);
    ASSERT_EQ(pictures.size(), c.order.size());
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      for (std::size_t j = 0; j < pictures.size(); ++j) {
        EXPECT_EQ(SameDots(pictures[i], pictures[j]), c.order[i] == c.order[j]) << i << "," << j;
      }
    }
    EXPECT_EQ(server_.JobInteger("labels", result.id, "job-impressions-completed"), 6);
    EXPECT_EQ(server_.JobInteger("labels", result.id, "job-media-sheets-completed"), 6);
  }
}

// The same for a client's own raster in every form and for a PDF of
// numbered pages: the order of the labels as asked, each label's PRINT
// count, every label counted.
TEST_F(UserTest, CopiesOfEveryFormatCollatedAsAsked) {
  const std::vector<int> pages = {1, 2, 3};
  struct Format {
    const char *name;
    const char *mime;
    std::string bytes;
  };
  std::vector<Format> formats = {
      {"sgray8", "image/pwg-raster",
       druvapptest::NumberedRaster(pages, druvapptest::RasterKind::kPwgGrey8)},
      {"black1", "image/pwg-raster",
       druvapptest::NumberedRaster(pages, druvapptest::RasterKind::kPwgBlack1)},
      {"urf", "image/urf", druvapptest::NumberedRaster(pages, druvapptest::RasterKind::kUrf)},
  };
  if (druve2e::MissingTools().empty()) {
    formats.push_back({"pdf", "application/pdf", druvapptest::NumberedPdfPages(pages)});
  }
  struct Handling {
    const char *name;
    const char *value;  // nullptr: none sent
    std::vector<int> numbers;
    std::int64_t copies;
  };
  const Handling handlings[] = {
      {"default", nullptr, {1, 2, 3, 1, 2, 3}, 1},
      {"collated", "separate-documents-collated-copies", {1, 2, 3, 1, 2, 3}, 1},
      {"uncollated", "separate-documents-uncollated-copies", {1, 2, 3}, 2},
  };
  for (const Format &format : formats) {
    const std::string file = File(std::string("three-") + format.name, format.bytes);
    for (const Handling &h : handlings) {
      const std::string name = std::string(format.name) + "-" + h.name;
      SCOPED_TRACE(name);
      std::map<std::string, std::string> attrs = {{"copies", "2"}, {"media", "oe_2x1-label_2x1in"}};
      if (h.value) {
        attrs["multiple-document-handling"] = h.value;
      }
      const JobResult result = server_.Print("labels", file, format.mime, name, attrs);
      ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
      const std::string out = server_.output(name);
      EXPECT_EQ(druvapptest::LabelNumbers(out), h.numbers);
      for (const auto &label : druvstream::Inspect(out).labels) {
        EXPECT_EQ(label.copies, h.copies);
      }
      EXPECT_EQ(server_.JobInteger("labels", result.id, "job-impressions"), 6);
      EXPECT_EQ(server_.JobInteger("labels", result.id, "job-impressions-completed"), 6);
    }
  }
}

TEST_F(UserTest, PictureCopiesAreCounted) {
  const JobResult result = server_.Print("labels", kPng, "image/png", "three", {{"copies", "3"}});
  ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.message;
  EXPECT_EQ(server_.JobInteger("labels", result.id, "job-impressions-completed"), 3);
  EXPECT_EQ(server_.JobInteger("labels", result.id, "job-impressions"), 3);
  // A label is a sheet of label stock.
  EXPECT_EQ(server_.JobInteger("labels", result.id, "job-media-sheets-completed"), 3);
  EXPECT_EQ(server_.JobInteger("labels", result.id, "job-media-sheets"), 3);
}

// A 4 x 6 picture or page on a 2 x 1 label is fitted whole: all four edges
// of its frame print, centred across the label.
TEST_F(UserTest, PicturesAndPagesAreFittedToTheLabel) {
  const std::string png = FramePng(server_.dir().file("frame.png"));
  std::vector<std::pair<std::string, std::string>> files = {{png, "image/png"}};
  if (druve2e::MissingTools().empty()) {
    const std::string pdf = server_.dir().file("frame.pdf");
    ASSERT_EQ(druve2e::MakePdf(kFramePs, pdf), "");
    files.push_back({pdf, "application/pdf"});
  }
  for (const auto &[file, format] : files) {
    SCOPED_TRACE(format);
    const std::string name = format == "image/png" ? "fit-png" : "fit-pdf";
    const JobResult result =
        server_.Print("labels", file, format, name, {{"media", "oe_w144h72_2x1in"}});
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    const std::vector<druvstream::Canvas> pictures = Pictures(server_.output(name));
    ASSERT_EQ(pictures.size(), 1u);
    const druvstream::Canvas &c = pictures[0];
    ASSERT_EQ(c.width(), 406u);
    ASSERT_EQ(c.height(), 203u);
    // The frame whole, as high as the label, centred across it: Ghostscript
    // turns a page where that fits the label better.
    std::size_t left = c.width(), right = 0;
    for (std::size_t x = 0; x < c.width(); ++x) {
      if (BlackIn(c, x, 0, x + 1, c.height())) {
        left = std::min(left, x);
        right = x;
      }
    }
    ASSERT_LT(left, right);
    const std::size_t middle = (left + right) / 2;
    EXPECT_TRUE(BlackIn(c, middle, 0, middle + 1, 6)) << "top edge";
    EXPECT_TRUE(BlackIn(c, middle, 197, middle + 1, 203)) << "bottom edge";
    EXPECT_TRUE(BlackIn(c, left, 95, left + 1, 105)) << "left edge";
    EXPECT_TRUE(BlackIn(c, right, 95, right + 1, 105)) << "right edge";
    EXPECT_FALSE(BlackIn(c, left + 20, 20, right - 20, 183)) << "inside the frame";
    EXPECT_LE(std::max(left, c.width() - 1 - right) - std::min(left, c.width() - 1 - right), 4u)
        << left << ".." << right;
  }
}

// ---- Bars at their width -----------------------------------------------------

// A 4 x 6 inch PDF of twelve bars 1 to 12 dots wide at `dpi`, each starting
// a different fraction of a dot off the grid.  Their nominal edges in
// dots, left and right.
std::string BarsPdf(int dpi, std::vector<std::pair<double, double>> *edges) {
  std::string content;
  double x = 20.3;
  for (int width = 1; width <= 12; ++width) {
    edges->push_back({x, x + width});
    char bar[96];
    std::snprintf(bar, sizeof bar, "%.4f 72 %.4f 288 re f\n", x * 72.0 / dpi, width * 72.0 / dpi);
    content += bar;
    x += width + 20 + 0.13 * width;  // fractions of 0.13 to 0.56 dots
  }
  return druvtest::PdfOf(
      {"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
       "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 4 0 R >>",
       "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream"});
}

// Each bar prints less than a dot off its nominal width, and the bars are
// not wider on average (a renderer that widens every bar by a dot is what
// fails a barcode at 203 dpi).
TEST_F(UserTest, PdfBarsPrintAtTheirWidthAt203And300Dpi) {
  ASSERT_EQ(server_.AddPrinter("labels300", "druv_4inch-300dpi"), "");
  for (const auto &[printer, dpi] :
       {std::pair<const char *, int>{"labels", 203}, {"labels300", 300}}) {
    SCOPED_TRACE(dpi);
    std::vector<std::pair<double, double>> edges;
    const std::string pdf = File("bars" + std::to_string(dpi) + ".pdf", BarsPdf(dpi, &edges));
    const std::string name = "bars" + std::to_string(dpi);
    const JobResult result = server_.Print(printer, pdf, "application/pdf", name);
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.status_message << result.message;
    const std::vector<druvstream::Canvas> pictures = Pictures(server_.output(name));
    ASSERT_EQ(pictures.size(), 1u);
    const druvstream::Canvas &c = pictures[0];
    ASSERT_EQ(c.width(), 4 * static_cast<std::size_t>(dpi));
    // One row through the middle of the bars (the page's y of 72 to 360
    // points, from the top).
    const std::size_t y = 3 * static_cast<std::size_t>(dpi);
    std::vector<std::pair<std::size_t, std::size_t>> runs;
    for (std::size_t x = 0; x < c.width(); ++x) {
      if (c.Black(x, y) && (runs.empty() || runs.back().second != x)) {
        runs.push_back({x, x + 1});
      } else if (c.Black(x, y)) {
        runs.back().second = x + 1;
      }
    }
    ASSERT_EQ(runs.size(), edges.size());
    double widening = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const double nominal = edges[i].second - edges[i].first;
      const double printed = static_cast<double>(runs[i].second - runs[i].first);
      EXPECT_LT(std::abs(printed - nominal), 1.0) << "bar " << i + 1;
      EXPECT_LT(std::abs(static_cast<double>(runs[i].first) - edges[i].first), 1.0)
          << "bar " << i + 1 << " starts at " << runs[i].first;
      widening += printed - nominal;
    }
    EXPECT_LE(widening / static_cast<double>(runs.size()), 1.0 / 3) << "bars widened on average";
  }
}

// ---- Page overrides -----------------------------------------------------------

// Three 4 x 6 inch pages, each with a black square at its top left.
std::string MarkedPagesPdf() {
  const std::string mark = "0 360 72 72 re f";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [4 0 R 5 0 R 6 0 R] /Count 3 >>",
      "<< /Length " + std::to_string(mark.size()) + " >>\nstream\n" + mark + "\nendstream"};
  for (int i = 0; i < 3; ++i) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 288 432] /Contents 3 0 R >>");
  }
  return druvtest::PdfOf(objects);
}

using OverrideMembers = std::vector<std::pair<std::string, std::string>>;

// A request's one page override of these members ("pages" as "2-2"; a
// "media-col" member as the x and y of its media-size, "x,y").
std::function<void(ipp_t *)> WithOverride(const OverrideMembers &members) {
  return [members](ipp_t *request) {
    ipp_t *member = ippNew();
    for (const auto &[name, value] : members) {
      if (name == "pages") {
        ippAddRange(member, IPP_TAG_ZERO, "pages", std::atoi(value.c_str()),
                    std::atoi(value.c_str() + value.find('-') + 1));
      } else if (name == "orientation-requested") {
        ippAddInteger(member, IPP_TAG_ZERO, IPP_TAG_ENUM, name.c_str(), std::atoi(value.c_str()));
      } else if (name == "media-col") {
        ipp_t *size = ippNew();
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "x-dimension", std::atoi(value.c_str()));
        ippAddInteger(size, IPP_TAG_ZERO, IPP_TAG_INTEGER, "y-dimension",
                      std::atoi(value.c_str() + value.find(',') + 1));
        ipp_t *col = ippNew();
        ippAddCollection(col, IPP_TAG_ZERO, "media-size", size);
        ippAddCollection(member, IPP_TAG_ZERO, "media-col", col);
        ippDelete(col);
        ippDelete(size);
      } else {
        druvapptest::AddTypedAttribute(member, IPP_TAG_ZERO, name, value);
      }
    }
    ippAddCollection(request, IPP_TAG_JOB, "overrides", member);
    ippDelete(member);
  };
}

// A page override turns its page and scales it its own way; the pages
// around it print as the job asks.  Overrides the app cannot honour are
// refused at the door.
TEST_F(UserTest, PdfPageOverridesTurnTheirPagesAndBadOnesAreRefused) {
  const std::string pdf = File("three.pdf", MarkedPagesPdf());
  const auto &with = WithOverride;
  JobResult job = server_.Submit("labels", pdf, "application/pdf", "turned", {},
                                 with({{"pages", "2-2"}, {"orientation-requested", "4"}}));
  ASSERT_GT(job.id, 0) << job.status_message;
  job = server_.Wait("labels", job);
  ASSERT_EQ(job.state, IPP_JSTATE_COMPLETED) << job.message;
  const std::vector<druvstream::Canvas> pictures = Pictures(server_.output("turned"));
  ASSERT_EQ(pictures.size(), 3u);
  EXPECT_TRUE(SameDots(pictures[0], pictures[2]));
  // Upright, the square is at the top left; turned a quarter to the left,
  // the page lies across the label and the square is at its lower left.
  EXPECT_TRUE(BlackIn(pictures[0], 10, 10, 20, 20));
  EXPECT_FALSE(BlackIn(pictures[1], 0, 0, 812, 300));
  EXPECT_TRUE(BlackIn(pictures[1], 10, 850, 20, 860));

  struct Refused {
    std::vector<std::pair<std::string, std::string>> members;
    const char *why;
  };
  const Refused refused[] = {
      {{{"pages", "2-2"}, {"media", "iso_a4_210x297mm"}},
       "In overrides: Unsupported media value \"iso_a4_210x297mm\""},
      {{{"pages", "2-2"}, {"media-col", "30000,2540"}}, "In overrides: Unsupported media-col"},
      {{{"pages", "2-2"}, {"media", "oe_unknown-label"}}, "In overrides: Unsupported media"},
      {{{"pages", "0-1"}}, "pages"},
      {{{"orientation-requested", "4"}}, "names its pages"},
      {{{"pages", "1-1"}, {"sides", "one-sided"}}, "sides"},
  };
  for (const Refused &r : refused) {
    SCOPED_TRACE(r.why);
    const JobResult no =
        server_.Submit("labels", pdf, "application/pdf", "no", {}, with(r.members));
    EXPECT_EQ(no.status, IPP_STATUS_ERROR_ATTRIBUTES_OR_VALUES) << no.status_message;
    EXPECT_NE(no.status_message.find(r.why), std::string::npos) << no.status_message;
  }
  EXPECT_EQ(server_.output("no"), "");
}

// A page override of another label size prints its page on that label,
// turned as it asks, the pages around it on the job's; each copy of the
// document in turn when collated, each label's copies at once when not.
// Every label printed counts.
TEST_F(UserTest, PdfPageOverrideOfAnotherSizePrintsItsPageOnThatLabel) {
  const std::string pdf = File("three.pdf", MarkedPagesPdf());
  struct Case {
    const char *name;
    OverrideMembers members;
    std::map<std::string, std::string> attrs;
    std::vector<int> order;  // pages of the labels, 1-based
    std::int64_t copies;     // each label's PRINT count
  };
  const OverrideMembers by_name = {
      {"pages", "2-2"}, {"media", "oe_2x1-label_2x1in"}, {"orientation-requested", "4"}};
  const OverrideMembers by_size = {
      {"pages", "2-2"}, {"media-col", "5080,2540"}, {"orientation-requested", "4"}};
  const Case cases[] = {
      {"size-collated", by_name, {{"copies", "2"}}, {1, 2, 3, 1, 2, 3}, 1},
      {"size-uncollated",
       by_name,
       {{"copies", "2"}, {"multiple-document-handling", "separate-documents-uncollated-copies"}},
       {1, 2, 3},
       2},
      {"size-col", by_size, {}, {1, 2, 3}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    JobResult result =
        server_.Submit("labels", pdf, "application/pdf", c.name, c.attrs, WithOverride(c.members));
    ASSERT_GT(result.id, 0) << result.status_message;
    result = server_.Wait("labels", result);
    ASSERT_EQ(result.state, IPP_JSTATE_COMPLETED) << result.message;
    const std::string out = server_.output(c.name);
    const druvstream::Job job = druvstream::Inspect(out);
    const std::vector<druvstream::Canvas> pictures = Pictures(out);
    ASSERT_EQ(job.labels.size(), c.order.size());
    ASSERT_EQ(pictures.size(), c.order.size());
    for (std::size_t i = 0; i < c.order.size(); ++i) {
      SCOPED_TRACE(i);
      const auto &label = job.labels[i];
      const druvstream::Canvas &picture = pictures[i];
      ASSERT_TRUE(label.width && label.length);
      EXPECT_EQ(label.copies, c.copies);
      if (c.order[i] == 2) {
        EXPECT_DOUBLE_EQ(label.width->Inches(), 2.0);
        EXPECT_DOUBLE_EQ(label.length->Inches(), 1.0);
        ASSERT_EQ(picture.width(), 406u);
        ASSERT_EQ(picture.height(), 203u);
        // Turned a quarter to the left and fitted: the square at the lower
        // left of the page, none at its top.
        EXPECT_TRUE(BlackIn(picture, 60, 165, 90, 195));
        EXPECT_FALSE(BlackIn(picture, 0, 0, 406, 140));
      } else {
        EXPECT_DOUBLE_EQ(label.width->Inches(), 4.0);
        EXPECT_DOUBLE_EQ(label.length->Inches(), 6.0);
        ASSERT_EQ(picture.width(), 812u);
        ASSERT_EQ(picture.height(), 1218u);
        EXPECT_TRUE(BlackIn(picture, 10, 10, 20, 20));
      }
    }
    const auto labels = static_cast<int>(c.order.size() * static_cast<std::size_t>(c.copies));
    EXPECT_EQ(server_.JobInteger("labels", result.id, "job-impressions-completed"), labels);
  }
}

// ---- The test page ---------------------------------------------------------

bool AnyBlack(const druvapp::TestPageImage &image, unsigned x0, unsigned y0, unsigned x1,
              unsigned y1) {
  for (unsigned y = y0; y < y1 && y < image.height; ++y) {
    for (unsigned x = x0; x < x1 && x < image.width; ++x) {
      if (image.pixels[static_cast<std::size_t>(y) * image.width + x] == 0) {
        return true;
      }
    }
  }
  return false;
}

// The longest run of rows inside the frame with no black dot between the
// frame's sides, as a share of the label's height.
double EmptyBand(const druvapp::TestPageImage &image) {
  const unsigned side = 8;  // past the frame
  unsigned run = 0, longest = 0;
  for (unsigned y = side; y + side < image.height; ++y) {
    run = AnyBlack(image, side, y, image.width - side, y + 1) ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return static_cast<double>(longest) / image.height;
}

// Drawn for the label itself: as large as the label at the printer's
// resolution, a frame on all four edges, the text and bars inside, and no
// band of the label left blank.
TEST(AppTestPage, IsDrawnForTheLabel) {
  struct Case {
    int width, length, dpi;
    unsigned dots_across, dots_down;
  };
  for (const Case &c : {Case{5080, 2540, 203, 406, 203}, Case{10160, 15240, 203, 812, 1218},
                        Case{5080, 2540, 300, 600, 300}}) {
    SCOPED_TRACE(c.dots_across);
    druvapp::TestPageInfo info{
        c.width,
        c.length,
        c.dpi,
        {"LABELS", "2.00X1.00 IN  203 DPI", "SPEED 4.0 IPS  DARKNESS 8", "TEAR OFFSET 0.0 MM"}};
    const druvapp::TestPageImage image = druvapp::DrawTestPage(info);
    ASSERT_EQ(image.width, c.dots_across);
    ASSERT_EQ(image.height, c.dots_down);
    const unsigned w = image.width, h = image.height;
    EXPECT_TRUE(AnyBlack(image, w / 2, 0, w / 2 + 1, 1)) << "top edge";
    EXPECT_TRUE(AnyBlack(image, w / 2, h - 1, w / 2 + 1, h)) << "bottom edge";
    EXPECT_TRUE(AnyBlack(image, 0, h / 2, 1, h / 2 + 1)) << "left edge";
    EXPECT_TRUE(AnyBlack(image, w - 1, h / 2, w, h / 2 + 1)) << "right edge";
    EXPECT_TRUE(AnyBlack(image, 10, 10, w / 2, h / 3)) << "text";
    EXPECT_TRUE(AnyBlack(image, 10, h * 2 / 3, w - 10, h - 12)) << "bars";
    EXPECT_LT(EmptyBand(image), 0.1) << "a blank band across the label";
    // The text as wide as the label takes it: its longest line reaches
    // past three quarters of the width.
    EXPECT_TRUE(AnyBlack(image, w * 3 / 4, 8, w - 8, h / 2)) << "text only on the left";
  }
}

// ---- PDF and Ghostscript ---------------------------------------------------

// Without Ghostscript PDF is not offered, and a PDF job is refused at once
// instead of aborting.
// Only mutool draws PDF: Ghostscript alone on the PATH offers none, nor
// what IPP Everywhere asks of a printer that takes PDF.
TEST(AppWithoutMutool, DoesNotOfferPdf) {
  AppServer server;
  const std::string bin = server.dir().file("bin");
  mkdir(bin.c_str(), 0755);
  const std::string gs = druve2e::FindProgram("gs");
  if (!gs.empty()) {
    ASSERT_EQ(symlink(gs.c_str(), (bin + "/gs").c_str()), 0);
  }
  server.SetEnv("PATH", bin);
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  const std::string formats = server.PrinterAttribute("labels", "document-format-supported");
  EXPECT_EQ(formats.find("application/pdf"), std::string::npos) << formats;
  EXPECT_NE(formats.find("image/png"), std::string::npos) << formats;
  const std::string pdf = server.dir().file("page.pdf");
  druvtest::WriteFile(pdf, "%PDF-1.4\n");
  const JobResult result = server.Print("labels", pdf, "application/pdf", "pdf");
  EXPECT_EQ(result.status, IPP_STATUS_ERROR_DOCUMENT_FORMAT_NOT_SUPPORTED) << result.status_message;
  EXPECT_NE(result.status_message.find("mutool"), std::string::npos) << result.status_message;
  EXPECT_EQ(server.PrinterAttribute("labels", "document-password-supported"), "0");
  EXPECT_EQ(server.PrinterAttribute("labels", "overrides-supported"), "");
}

// ---- The Label page's form -------------------------------------------------

TEST(AppLabelForm, TakesModesAndOffsetsInRangeOnly) {
  struct Case {
    const char *mode;
    const char *offset;
    bool ok;
    int hmm;
  };
  const Case cases[] = {
      {"peel-off", "2.5", true, 250},  {"rewind", "-25.4", true, -2540}, {"cutter", "0", true, 0},
      {"tear-off", "25.41", false, 0}, {"tear-off", "abc", false, 0},    {"tear-off", "", false, 0},
      {"tear-off", "1e400", false, 0}, {"none", "0", false, 0},          {nullptr, "0", false, 0},
      {"tear-off", nullptr, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "(none)") + " " + (c.offset ? c.offset : "(none)"));
    pappl_label_mode_t mode = PAPPL_LABEL_MODE_TEAR_OFF;
    int hmm = -1;
    std::string error;
    EXPECT_EQ(druvapp::ParseLabelForm(c.mode, c.offset, &mode, &hmm, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(hmm, c.hmm);
    } else {
      EXPECT_FALSE(error.empty());
    }
  }
}

}  // namespace
