// Fills a CupsLibrary table with the real libcups functions linked into the
// test, without dlopen: for tests of code that only calls through the table.
#pragma once

#include "libloader.h"

namespace druvtest {

void FillWithLinkedCups(CupsLibrary *table);

}  // namespace druvtest
