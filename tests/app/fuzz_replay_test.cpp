// The app's and the tools' fuzz inputs (the kept corpora and the inputs a
// fuzzer once failed on), replayed exactly as the fuzz targets run them, in
// every build, the sanitizer one too.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app_targets.h"
#include "test_util.h"

namespace {

TEST(AppFuzzInputs, KeptAndOnceFailedInputsPass) {
  struct Target {
    const char *dir;
    std::string (*input)(const std::uint8_t *, std::size_t);
  };
  const Target targets[] = {{"png", druvfuzz::PngInput},
                            {"commands", druvfuzz::CommandsInput},
                            {"store", druvfuzz::StoreInput},
                            {"vendor", druvfuzz::VendorInput},
                            {"stream", druvfuzz::StreamInput},
                            {"ppdedit", druvfuzz::PpdEditInput},
                            {"clientraster", druvfuzz::ClientRasterInput},
                            {"request", druvfuzz::RequestInput}};
  int replayed = 0;
  for (const Target &target : targets) {
    for (const char *kind : {"corpus", "regressions"}) {
      const std::string dir = std::string(DRUV_SOURCE_DIR) + "/fuzz/" + kind + "/" + target.dir;
      if (!std::filesystem::is_directory(dir)) {
        continue;
      }
      for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(entry.path().string());
        const std::string bytes = druvtest::ReadFile(entry.path().string());
        EXPECT_EQ(target.input(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()),
                  "");
        ++replayed;
      }
    }
  }
  EXPECT_GT(replayed, 40);
}

}  // namespace
