// The fault: PAPPL 1.3.1's Create-Printer (the command line's "add" too)
// takes a file:// device only when its path exists and may be written, so
// a file not there yet is refused as "Unsupported smi55357-device-uri uri
// value.", though the file device makes it at the first job and
// papplPrinterCreate, which the Add Printer page calls, takes it.
//
// The fix: papplDeviceIsSupported, which Create-Printer alone calls, judges
// a file:// URI by the Add Printer page's rule (web/add-printer-page.h's
// FileDeviceProblem: a folder or file the server can write, or a new file
// in a folder it can write); any other URI as PAPPL does.
//
// The test: UserTest.AFileNotThereYetIsAPlaceToPrintTo fails without it
// (PAPPL's refusal instead of the printer).
//
// Upstream: no upstream fix known.
#include <dlfcn.h>
#include <pappl/pappl.h>

#include <cstring>

#include "web/add-printer-page.h"

extern "C" bool papplDeviceIsSupported(const char *uri) {
  using Function = bool (*)(const char *);
  static const auto real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "papplDeviceIsSupported"));
  if (uri && std::strncmp(uri, "file:", 5) == 0) {
    return !druvapp::FileDeviceProblem(uri);
  }
  return real(uri);
}
