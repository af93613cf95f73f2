// The app as a new user meets it: the first start, documents fitted and
// counted, values checked where they enter, settings that reach the label.
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "druvstream.h"
#include "raster_writer.h"
#include "scheduler.h"

namespace {

using druvapptest::AppServer;
using druvapptest::JobResult;

const std::string kPng = std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png";

unsigned Mode(const std::string &path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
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

TEST(AppFirstStart, ACommandStartsItsOwnServerForANewUser) {
  AppServer server;
  EXPECT_EQ(server.AddPrinter("labels", "druv_2inch-203dpi"), "");
  const druvtest::RunResult listed = server.Cli({"printers"});
  EXPECT_EQ(listed.status, 0) << listed.out;
  EXPECT_NE(listed.out.find("labels"), std::string::npos) << listed.out;
  EXPECT_EQ(Mode(server.dir().file(".config/druv-printer-app/spool")), 0700u);
  server.Cli({"shutdown"});
}

}  // namespace
