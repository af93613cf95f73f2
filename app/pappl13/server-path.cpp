// The fault: PAPPL 1.3.1 starts the server a command needs from argv[0],
// without a search of PATH: a command run by its name ("druv-printer-app
// printers" from /usr/bin) failed with "Unable to start server: No such
// file or directory".
//
// The fix: a name without a slash becomes the program's own path
// (/proc/self/exe) before PAPPL reads the command line.
//
// The test: AppFirstStart.ACommandRunByNameStartsItsOwnServer fails without
// it.
//
// Upstream: no upstream fix known.
#include "pappl13/command-line.h"

#include <unistd.h>

#include <cstring>
#include <string>

#include "server/command-line.h"

namespace druvapp {

void UseOwnPath(char *argv[]) {
  if (!argv[0] || std::strchr(argv[0], '/')) {
    return;
  }
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length > 0) {
    argv[0] = KeptArgument(std::string(path, static_cast<std::size_t>(length)));
  }
}

}  // namespace druvapp
