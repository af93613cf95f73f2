// The fault: PAPPL 1.3.1's "submit" reads "-n COPIES" and sends no copies:
// the job prints once.
//
// The fix: "-n COPIES" becomes "-o copies=COPIES" before PAPPL reads the
// command line.
//
// The test: UserTest.CommandLineDoesWhatItsManualSays fails without it.
//
// Upstream: fixed in 1.4.4.
#include "pappl13/command-line.h"

#include <cstring>
#include <string>

#include "server/command-line.h"

namespace druvapp {

void CopiesAsOption(int argc, char *argv[]) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) {
      return;
    }
    if (std::strcmp(argv[i], "-n") == 0 && i + 1 < argc) {
      argv[i] = KeptArgument("-o");
      argv[i + 1] = KeptArgument(std::string("copies=") + argv[i + 1]);
      ++i;
    } else if (std::strncmp(argv[i], "-n", 2) == 0 && argv[i][2]) {
      argv[i] = KeptArgument(std::string("-ocopies=") + (argv[i] + 2));
    } else if (argv[i][0] == '-' && argv[i][1] && !argv[i][2] &&
               std::strchr("dhjmotuv", argv[i][1])) {
      ++i;  // the value of another option
    }
  }
}

}  // namespace druvapp
