// The device text of Add Printer and of the command line's "-v": what a user
// types, the URI it becomes, or the message that says what to type.
#include "web/add-printer-page.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "test_util.h"

namespace {

struct AddressCase {
  const char *typed;
  const char *uri;  // nullptr: refused
};

TEST(AddPrinterDevice, NetworkAddressesWithAndWithoutAPort) {
  const AddressCase cases[] = {
      {"printer.example", "socket://printer.example:9100/"},
      {"printer.example:9101", "socket://printer.example:9101/"},
      {" 192.0.2.7:9100 ", "socket://192.0.2.7:9100/"},
      {"[2001:db8::7]:9102", "socket://[2001:db8::7]:9102/"},
      {"2001:db8::7", "socket://[2001:db8::7]:9100/"},
      {"socket://printer.example:9103", "socket://printer.example:9103/"},
      {"printer.example:0", nullptr},
      {"printer.example:65536", nullptr},
      {"printer.example:", nullptr},
      {"printer.example:ipp", nullptr},
      {"-printer.example", nullptr},
      {"printer..example", nullptr},
      {"printer example", nullptr},
      {"printer.example/x", nullptr},
      {"[2001:db8::7", nullptr},
      {"[2001:db8::7]9100", nullptr},
      {"", nullptr},
  };
  for (const AddressCase &c : cases) {
    std::string uri, error;
    const bool taken = druvapp::NetworkDeviceUri(c.typed, &uri, &error);
    EXPECT_EQ(taken, c.uri != nullptr) << "\"" << c.typed << "\": " << uri << error;
    if (c.uri) {
      EXPECT_EQ(uri, c.uri) << c.typed;
    } else {
      // The message says what to type instead.
      EXPECT_NE(error.find("HOST"), std::string::npos) << error;
    }
  }
}

// Add Printer's path and Create-Printer's file:// URI by one rule, the file
// device's: what it can print to is taken by both, and what it cannot is
// refused by both, naming the same thing.
TEST(AddPrinterDevice, FilePathsByOneRule) {
  druvtest::TempDir dir;
  const std::string folder = dir.file("labels");
  const std::string file = folder + "/there.prn";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  druvtest::WriteFile(file, "");
  const std::string locked = dir.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0500), 0);
  const std::string readonly = folder + "/readonly.prn";
  druvtest::WriteFile(readonly, "");
  ASSERT_EQ(chmod(readonly.c_str(), 0400), 0);
  // Root writes whatever the mode says.
  const bool modes_count = geteuid() != 0;
  const struct {
    std::string path;
    const char *says;  // nullptr: taken
    bool by_mode = false;
  } cases[] = {
      {folder, nullptr},
      {file, nullptr},
      {folder + "/new.prn", nullptr},  // the first job makes it
      {dir.file("missing/out.prn"), "no folder "},
      {dir.file("missing/"), "no folder "},
      {file + "/out.prn", "no folder "},  // under a file
      {locked + "/new.prn", "cannot write into ", true},
      {locked, "cannot write into ", true},
      {readonly, "cannot write to ", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    if (c.by_mode && !modes_count) {
      continue;
    }
    std::string uri, error;
    const bool taken = druvapp::FileDeviceUri(c.path, &uri, &error);
    const auto problem = druvapp::FileDeviceProblem(("file://" + c.path).c_str());
    EXPECT_EQ(taken, c.says == nullptr) << error;
    EXPECT_EQ(problem.has_value(), c.says != nullptr) << problem.value_or("");
    if (c.says) {
      EXPECT_NE(error.find(c.says), std::string::npos) << error;
      ASSERT_TRUE(problem);
      EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
    } else {
      EXPECT_EQ(uri, "file://" + c.path);
    }
  }
}

// What only the page's text or only a URI can carry.
TEST(AddPrinterDevice, FileTextsAndUris) {
  druvtest::TempDir dir;
  std::string uri, error;
  EXPECT_TRUE(druvapp::FileDeviceUri(dir.file("out file.prn"), &uri, &error)) << error;
  EXPECT_EQ(uri, "file://" + dir.file("out%20file.prn"));
  for (const auto &[path, says] : {std::pair<std::string, const char *>{"labels", "absolute path"},
                                   {dir.file("a\nb"), "control character"}}) {
    EXPECT_FALSE(druvapp::FileDeviceUri(path, &uri, &error)) << path;
    EXPECT_NE(error.find(says), std::string::npos) << error;
  }
  const struct {
    std::string uri;
    const char *says;  // nullptr: no problem
  } cases[] = {
      {"file://" + dir.path() + "?ext=prn", nullptr},
      {"file://" + dir.file("new.prn") + "?ext=prn", nullptr},
      {"socket://192.0.2.7:9100/", nullptr},
      {"file:labels", "no file URI"},
      {"file://" + dir.file("missing/out.prn"), "The device file://"},
  };
  for (const auto &c : cases) {
    const auto problem = druvapp::FileDeviceProblem(c.uri.c_str());
    if (!c.says) {
      EXPECT_FALSE(problem) << c.uri << ": " << problem.value_or("");
      continue;
    }
    ASSERT_TRUE(problem) << c.uri;
    EXPECT_NE(problem->find(c.says), std::string::npos) << *problem;
  }
}

}  // namespace
