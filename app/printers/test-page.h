// The test page the app draws for a printer's loaded label: its size and
// resolution, the printer's name and settings, a scale and bars to judge
// the darkness by.  It needs no file beside the program.
#pragma once

#include <string>
#include <vector>

namespace druvapp {

struct TestPageInfo {
  int width = 0;  // label, hundredths of a millimetre
  int length = 0;
  int dpi = 203;
  std::vector<std::string> lines;  // the text, top down
};

// Grey dots (0 black, 255 white), width x height, top row first.
struct TestPageImage {
  unsigned width = 0;
  unsigned height = 0;
  std::vector<unsigned char> pixels;
};

TestPageImage DrawTestPage(const TestPageInfo &info);

}  // namespace druvapp
