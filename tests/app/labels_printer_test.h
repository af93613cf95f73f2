// The fixture of the tests that need a server of their own with one
// "labels" printer (4 inch, 203 dpi) writing to out/.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "app_server.h"

namespace druvapptest {

class LabelsPrinterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start()) << server_.error();
    ASSERT_EQ(server_.AddPrinter("labels", "druv_4inch-203dpi"), "");
  }
  // A failed test keeps the server's directory, for its log.
  void TearDown() override {
    if (HasFailure()) {
      server_.Keep();
    }
  }
  // A file of these bytes in the server's directory; its path.
  std::string File(const std::string &name, const std::string &bytes) const {
    const std::string path = server_.dir().file(name);
    druvtest::WriteFile(path, bytes);
    return path;
  }

  AppServer server_;
};

}  // namespace druvapptest
