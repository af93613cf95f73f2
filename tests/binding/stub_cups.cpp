// A stand-in for the CUPS library, for the binding tests.
//
// Exports the entry names of the CupsLibrary table (DRUV_CUPS_ENTRIES) as
// trivial C functions, less each name NAME for which DRUV_OMIT_NAME is
// defined as 1.  tests/binding.cmake builds it several times, each copy
// lacking a chosen subset.  The functions are only looked up by the binding,
// never called through their CUPS signatures, so they need not match them;
// the entry list comes without the CUPS headers, so nothing clashes.
// libloader_test checks that the full copy exports every name.  With
// DRUV_STUB_RASTER it also exports the raster reads the filter links, so that
// it can stand in for the filter's libcups.so.2 however eagerly the loader
// resolves them.
#include "druv/libloader-entries.h"

// DRUV_OMITTED(name) is 1 when DRUV_OMIT_name is defined as 1, else 0: the
// name pasted onto DRUV_PROBE_ is a macro giving two arguments only for 1,
// which moves the 1 into the place that DRUV_SECOND picks.
#define DRUV_CAT(a, b) DRUV_CAT_(a, b)
#define DRUV_CAT_(a, b) a##b
#define DRUV_SECOND(a, b, ...) b
#define DRUV_PICK(...) DRUV_SECOND(__VA_ARGS__, 0, ~)
#define DRUV_PROBE_1 ~, 1
#define DRUV_OMITTED(name) DRUV_PICK(DRUV_CAT(DRUV_PROBE_, DRUV_OMIT_##name))

#define DRUV_STUB_0(name) \
  extern "C" __attribute__((visibility("default"))) int name(void) { return 0; }
#define DRUV_STUB_1(name)
#define DRUV_STUB(name, fallback) DRUV_CAT(DRUV_STUB_, DRUV_OMITTED(name))(name)

DRUV_CUPS_ENTRIES(DRUV_STUB)

#ifdef DRUV_STUB_RASTER
DRUV_STUB_0(cupsRasterOpenIO)
DRUV_STUB_0(cupsRasterReadHeader2)
DRUV_STUB_0(cupsRasterReadPixels)
DRUV_STUB_0(cupsRasterClose)
DRUV_STUB_0(cupsRasterErrorString)
#endif
