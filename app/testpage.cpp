// The test page of every printer: the sample shipping label.
#include "app.h"

#include <pappl/pappl.h>
#include <unistd.h>

#include <string>

#ifndef DRUV_APP_DATADIR
#define DRUV_APP_DATADIR "/usr/share/druv-printer-app"
#endif

namespace druvapp {

// The sample label, found beside the program first (share/ next to its
// bin/), so that a package or a prefix other than the configured one finds
// its own copy; then where the build was configured to put it.
const char *TestPageFile(pappl_printer_t *, char *buffer, size_t size) {
  char program[1024];
  const ssize_t length = readlink("/proc/self/exe", program, sizeof program - 1);
  if (length > 0) {
    std::string path(program, static_cast<std::size_t>(length));
    path.resize(path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
    path += "/../share/druv-printer-app/shipping-label.png";
    papplCopyString(buffer, path.c_str(), size);
    if (access(buffer, R_OK) == 0) {
      return buffer;
    }
  }
  papplCopyString(buffer, DRUV_APP_DATADIR "/shipping-label.png", size);
  return access(buffer, R_OK) == 0 ? buffer : nullptr;
}

}  // namespace druvapp
