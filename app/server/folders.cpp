/*
 * Walks a path from its top folder down and makes what is missing, so that each mkdir finds its
 * parent in place.
 */
#include "server/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace druvapp {

bool MakeFolders(const std::string &path, std::string *error) {
  // Each prefix ending before a "/" in turn, then the whole path.
  for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
    const std::string folder = path.substr(0, end);
    struct stat info {};
    if (!folder.empty() && stat(folder.c_str(), &info) != 0) {
      // EEXIST is no failure: another process may have made the folder since the stat above.
      if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = folder + ": " + std::strerror(errno);
        return false;
      }
    } else if (!folder.empty() && !S_ISDIR(info.st_mode)) {
      *error = folder + ": not a folder";
      return false;
    }
    if (end == std::string::npos) {
      return true;
    }
  }
}

}  // namespace druvapp
