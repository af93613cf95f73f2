// libFuzzer entry point of one target; DRUV_FUZZ_INPUT names its function
// in targets.h.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app_targets.h"
#include "targets.h"

namespace {

// The standard error the fuzzer started with: its flag -close_fd_mask=2
// silences the filter's log lines, and a broken rule must still be told.
int g_report_fd = 2;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  g_report_fd = dup(2);
  // The job goes nowhere.
  const int null = open("/dev/null", O_WRONLY);
  if (null >= 0) {
    dup2(null, 1);
    close(null);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  const std::string problem = druvfuzz::DRUV_FUZZ_INPUT(data, size);
  if (!problem.empty()) {
    dprintf(g_report_fd, "druvfuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
