// CUPS's IPP conformance files against the app: ipp-1.1.test, ipp-2.0.test
// and ipp-everywhere.test, each against a server of its own.  Their print
// checks get the sample label as their document (Debian ships no sample
// files for them).  Every check must pass but for the findings listed
// below, each with why it stays.
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_server.h"
#include "scheduler.h"

namespace {

using druvapptest::AppServer;

constexpr const char *kIppToolDir = "/usr/share/cups/ipptool";

// Findings the app cannot mend from outside PAPPL 1.3, or that a printer of
// this kind cannot honour.
const std::vector<std::pair<std::regex, const char *>> &Excepted() {
  static const std::vector<std::pair<std::regex, const char *>> list = {
      {std::regex("identify-actions-(default|supported)"),
       "a DRUV printer has no display, light or sound to identify itself with"},
  };
  return list;
}

// The failed checks' detail lines that are not excepted.
std::vector<std::string> Unexcepted(const std::string &out) {
  std::vector<std::string> found;
  std::istringstream lines(out);
  std::string line;
  bool in_failure = false;
  while (std::getline(lines, line)) {
    if (line.find("[FAIL]") != std::string::npos) {
      in_failure = true;
      found.push_back(line);  // dropped again when every detail is excepted
      continue;
    }
    if (line.find("[PASS]") != std::string::npos || line.find("[SKIP]") != std::string::npos) {
      in_failure = false;
      continue;
    }
    const bool detail = line.find("EXPECTED:") != std::string::npos ||
                        line.find("Duplicate") != std::string::npos ||
                        line.find("cannot be read") != std::string::npos;
    if (!in_failure || !detail) {
      continue;
    }
    bool excepted = false;
    for (const auto &[pattern, why] : Excepted()) {
      excepted = excepted || std::regex_search(line, pattern);
    }
    if (!excepted) {
      found.push_back(line);
    }
  }
  // A failed check whose every detail was excepted leaves only its name.
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < found.size(); ++i) {
    const bool name = found[i].find("[FAIL]") != std::string::npos;
    const bool has_detail =
        i + 1 < found.size() && found[i + 1].find("[FAIL]") == std::string::npos;
    if (!name || has_detail) {
      kept.push_back(found[i]);
    }
  }
  return kept;
}

class Conformance : public ::testing::TestWithParam<const char *> {};

TEST_P(Conformance, PassesCupsIppTests) {
  const std::string file = std::string(kIppToolDir) + "/" + GetParam();
  if (access(file.c_str(), R_OK) != 0) {
    GTEST_SKIP() << file << " is missing (cups-ipp-utils)";
  }
  AppServer server;
  ASSERT_TRUE(server.Start()) << server.error();
  ASSERT_EQ(server.AddPrinter("labels", "druv_4inch-203dpi"), "");
  // printer-up-time must be at least 1.
  sleep(1);
  const druvtest::RunResult run = druvtest::Run(
      {druve2e::FindProgram("ipptool"), "-c", "-t", "-T", "30", "-f",
       std::string(DRUV_SOURCE_DIR) + "/samples/shipping-label.png", server.uri("labels"), file},
      server.env());
  ASSERT_NE(run.out.find("[PASS]"), std::string::npos) << run.out << run.err;
  // ipptool's own complaints (the sample documents Debian does not ship)
  // go to its error output; the checks' results to its standard output.
  const std::vector<std::string> failures = Unexcepted(run.out);
  std::string text;
  for (const std::string &line : failures) {
    text += line + "\n";
  }
  EXPECT_TRUE(failures.empty()) << text << "\n--- ipptool ---\n" << run.out << run.err;
}

INSTANTIATE_TEST_SUITE_P(Files, Conformance,
                         ::testing::Values("ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"),
                         [](const auto &info) {
                           std::string name = info.param;
                           for (char &c : name) {
                             if (c == '.' || c == '-') {
                               c = '_';
                             }
                           }
                           return name;
                         });

}  // namespace
