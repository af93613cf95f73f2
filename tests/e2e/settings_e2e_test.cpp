// Settings end to end: the filter run against queues of a private
// scheduler, for what only a real queue shows: the queue's consent to
// printer commands from jobs, and a PPD that cannot be fetched.
#include <csignal>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "raster_writer.h"
#include "scheduler.h"
#include "test_util.h"

namespace {

using druve2e::Scheduler;

// Runs the filter binary directly rather than through a print job; the scheduler only holds the
// queue and its PPD, so a test sees the filter's own exit status, output bytes and messages.
// AddQueue() first registers a queue under a PPD made of the model's text plus extra lines, then
// RunFilter() names that queue in PRINTER and passes the job's options as an argument. One test
// compares a queue that consents to job commands with one that does not, the other gives the
// filter a temporary directory that does not exist.
const std::string kModelPpd = std::string(DRUV_PPD_DIR) + "/druv2203.ppd";

// "SOUND 2,10\r\n" and its Base64 text.
const std::string kCommand = "SOUND 2,10\r\n";
// Twelve bytes are a multiple of three, so this is 16 characters with no padding. Change it
// together with kCommand, because the test looks for the decoded bytes in the output.
const std::string kEncoded = "U09VTkQgMiwxMA0K";

class SettingsE2e : public druve2e::SchedulerSuite {
 protected:
  void SetUp() override {
    SchedulerSuite::SetUp();
    // GTEST_SKIP and a failed ASSERT return only from the base SetUp(), so both outcomes have to
    // be looked up before going on here.
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_TRUE(std::filesystem::exists(kModelPpd)) << "the PPDs are not built";
  }

  // A queue of the 2-inch model, its PPD with the extra lines.
  std::string AddQueue(const std::string &name, const std::string &extra) {
    const std::string path = work_.file(name + ".ppd");
    druvtest::WriteFile(path, druvtest::ReadFile(kModelPpd) + extra);
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. An empty string
    // means that the queue was added.
    EXPECT_EQ(scheduler().AddQueue(name, path), "");
    return name;
  }

  druvtest::RunResult RunFilter(const std::string &queue, const std::string &options,
                                const std::string &tmpdir) {
    auto env = scheduler().env();
    env["PRINTER"] = queue;
    env["TMPDIR"] = tmpdir;
    const std::string raster = druvtest::RasterBytes(
        {druvtest::MakePage(druvtest::MakeHeader(406, 203, 1, 203, 203, 144, 72), 0)});
    // CUPS passes a filter the job id, user, title, copies and options. With no file name after
    // them the filter reads standard input, so the page goes in that way.
    return druvtest::Run({DRUV_FILTER_BINARY, "7", "tester", "e2e", "1", options}, env, raster);
  }

  druvtest::TempDir work_;
};

TEST_F(SettingsE2e, JobCommandBlocksNeedTheQueuesConsent) {
  const std::string saved =
      "*MivoAttrData Options: \"LenEndJob=4\"\n"
      "*MivoAttrData EndJob0: \"EndJob=U0FWRQ\"\n";  // "SAVE"
  // The lengths count decoded bytes: LenStartJob is 12, and QUJDRA, six characters without
  // padding, decodes to the four bytes ABCD.
  const std::string options = "StartJob=" + kEncoded +
                              " LenStartJob=" + std::to_string(kCommand.size()) +
                              " EndJob=QUJDRA LenEndJob=4";
  struct Case {
    std::string queue;
    bool sent;
  };
  const Case cases[] = {
      {AddQueue("druv-plain", saved), false},
      {AddQueue("druv-commands", "*DRUVJobCommands: True\n" + saved), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.queue);
    druvtest::TempDir tmp;
    const druvtest::RunResult r = RunFilter(c.queue, options, tmp.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // rfind() with position 0 can match only at the start, so this asks whether the output begins
    // with the command.
    EXPECT_EQ(r.out.rfind(kCommand, 0) == 0, c.sent) << r.out.substr(0, 40);
    // The job's EndJob block, or the saved one of the queue.
    EXPECT_TRUE(r.out.ends_with(c.sent ? "ABCD" : "SAVE")) << r.out.substr(r.out.size() - 40);
    const std::size_t warning = r.err.find("WARNING: Job options ");
    if (c.sent) {
      EXPECT_EQ(warning, std::string::npos) << r.err;
    } else {
      ASSERT_NE(warning, std::string::npos) << r.err;
      // Cuts out the one warning line, so that all four names must stand in it and not somewhere
      // later in the messages.
      const std::string line = r.err.substr(warning, r.err.find('\n', warning) - warning);
      for (const char *name : {"StartJob", "LenStartJob", "EndJob", "LenEndJob"}) {
        EXPECT_NE(line.find(name), std::string::npos) << name << " in " << line;
      }
    }
    // The directory is new for each case, so an entry here would be a file the filter left behind.
    EXPECT_TRUE(tmp.entries().empty());
  }
}

TEST_F(SettingsE2e, AnUnusableTemporaryDirectoryIsNamedBeforeTheStartUpError) {
  const std::string queue = AddQueue("druv-tmpdir", "");
  const std::string missing = work_.file("no-such-dir");
  const druvtest::RunResult r = RunFilter(queue, "", missing);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // Stops at the opening parenthesis, so the reason given inside it is not compared.
  const std::string expected =
      "ERROR: Cannot fetch the PPD of queue \"druv-tmpdir\": the "
      "temporary directory \"" +
      missing + "\" is not writable (";
  EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
  // Together with the check at position 0 this fixes the order: the start-up error directly
  // follows a line that ends with the closing parenthesis.
  EXPECT_NE(r.err.find(")\nERROR: ERROR in InitCupsOptions\n"), std::string::npos) << r.err;
}

}  // namespace
