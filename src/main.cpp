// Thin entry point; the filter lives in the core library so tests can call it.
#include <cstdio>
#include <exception>

#include "rastertodruv.h"

int main(int argc, char **argv) {
  // Nothing may escape as an uncaught exception: the scheduler must see an
  // ERROR line and a failed status.
  try {
    return rastertodruv_main(argc, argv);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "ERROR: %s\n", e.what());
  } catch (...) {
    std::fputs("ERROR: unexpected failure\n", stderr);
  }
  return 1;
}
