// The fault: PAPPL 1.3.1's "modify" takes "-v DEVICE-URI", sends no device
// and has no way to change one: it answered with success and the printer
// kept its device.
//
// The fix: a "modify" with "-v" is refused before anything is sent, saying
// what to do instead (delete the printer and add it again).
//
// The test: UserTest.DevicesThatCannotBeUsedSayWhatToDo fails without it.
//
// Upstream: no upstream fix known.
#include "pappl13/command-line.h"

#include <cstdio>
#include <cstring>

namespace druvapp {

bool RefuseDeviceChange(int argc, char *argv[]) {
  if (argc < 3 || std::strcmp(argv[1], "modify") != 0) {
    return true;
  }
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-v") == 0) {
      std::fprintf(stderr,
                   "druv-printer-app: modify cannot change a printer's device: delete the "
                   "printer and add it again with -v (and its defaults with -o).\n");
      return false;
    }
    if (argv[i][0] == '-' && argv[i][1] != '\0' && argv[i][2] == '\0' &&
        std::strchr("dmou", argv[i][1])) {
      ++i;  // the option's value
    }
  }
  return true;
}

}  // namespace druvapp
