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

TEST(AddPrinterDevice, FilesAndFoldersThatTheServerCanWrite) {
  druvtest::TempDir dir;
  const std::string folder = dir.file("labels");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  std::string uri, error;
  EXPECT_TRUE(druvapp::FileDeviceUri(folder, &uri, &error)) << error;
  EXPECT_EQ(uri, "file://" + folder);
  EXPECT_TRUE(druvapp::FileDeviceUri(folder + "/out file.prn", &uri, &error)) << error;
  EXPECT_EQ(uri, "file://" + folder + "/out%20file.prn");
  const struct {
    std::string path;
    const char *says;
  } refused[] = {
      {"labels", "absolute path"},
      {dir.file("missing/out.prn"), "There is no folder"},
      {folder + "/a\nb", "control character"},
  };
  for (const auto &c : refused) {
    EXPECT_FALSE(druvapp::FileDeviceUri(c.path, &uri, &error)) << c.path;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// A file:// URI the server cannot write, as Create-Printer answers it: the
// path and what to do (the whole answers: UserTest's DevicesThatCannotBeUsedSayWhatToDo).
TEST(AddPrinterDevice, FileUrisTheServerCannotWriteSayWhatToDo) {
  druvtest::TempDir dir;
  const std::string folder = dir.file("labels");
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string file = folder + "/out.prn";
  const struct {
    std::string uri;
    const char *says;  // nullptr: no problem
  } cases[] = {
      {"file://" + folder, nullptr},
      {"file://" + folder + "?ext=prn", nullptr},
      {"socket://192.0.2.7:9100/", nullptr},
      {"file://" + dir.file("missing/out.prn"), "there is no folder "},
      {"file://" + file, "there is no file "},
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
