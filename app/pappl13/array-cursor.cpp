// The fault: libcups' cupsArrayIndex moves the array's shared cursor and
// then reads the element under it.  PAPPL 1.3.1 walks its printer and job
// arrays with it from many threads at once, under read locks, so one walk
// can read another's index and miss an element: a printer that exists is
// "not found" under load.
//
// The fix: the program's calls take turns.
//
// The test: SharedCursor.ArrayIndexGivesTheElementAskedForFromManyThreads in
// tests/app/hooks_test.cpp (linked with this file) fails without the turn,
// in every run.
//
// Upstream: no upstream fix known: no PAPPL release is known to avoid the
// shared cursor.
#include <cups/array.h>
#include <dlfcn.h>

#include <mutex>

extern "C" void *cupsArrayIndex(cups_array_t *a, int n) {
  using IndexFunction = void *(*)(cups_array_t *, int);
  static const auto real = reinterpret_cast<IndexFunction>(dlsym(RTLD_NEXT, "cupsArrayIndex"));
  static std::mutex turn;
  const std::lock_guard<std::mutex> lock(turn);
  return real(a, n);
}
