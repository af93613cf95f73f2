#include "cups_table.h"

#include <dlfcn.h>

#include <cstring>

namespace druvtest {

void FillWithLinkedCups(CupsLibrary *table) {
  std::memset(table, 0, sizeof *table);
  // A real handle, so that FreeCupsLibrary on this table is as safe as on a
  // bound one.
  table->handle = dlopen("libcups.so.2", RTLD_NOW);
#define DRUV_LINKED(name, fallback) table->name = &::name;
  DRUV_CUPS_ENTRIES(DRUV_LINKED)
#undef DRUV_LINKED
}

}  // namespace druvtest
