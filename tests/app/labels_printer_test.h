// The fixture of the tests that need a server of their own with one
// "labels" printer (4 inch, 203 dpi) writing to out/.
#pragma once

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

  AppServer server_;
};

}  // namespace druvapptest
