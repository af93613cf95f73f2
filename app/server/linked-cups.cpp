#include "server/linked-cups.h"

#include <dlfcn.h>

#include <cstring>

#include "druv/libloader-entries.h"

namespace druvapp {

const CupsLibrary &LinkedCups() {
  static const CupsLibrary table = [] {
    CupsLibrary bound;
    std::memset(&bound, 0, sizeof bound);
    // The program's own handle: the page list's delete is looked up there.
    bound.handle = dlopen(nullptr, RTLD_NOW);
#define DRUV_LINKED(name, fallback) bound.name = &::name;
    DRUV_CUPS_ENTRIES(DRUV_LINKED)
#undef DRUV_LINKED
    return bound;
  }();
  return table;
}

}  // namespace druvapp
