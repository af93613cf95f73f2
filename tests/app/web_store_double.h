// An in-memory printer store for the Commands page's tests, with a write
// that can be made to fail.
#pragma once

#include "printers/printer-store.h"

namespace druvtest {

// Empties the store and lets every write succeed.
void ResetStore();
// After `writes_before` more writes succeed, the one after them fails
// (and only that one).
void FailOneStoreWrite(int writes_before);

}  // namespace druvtest
