// A program that stands in for the library's papplFakeStandIn, as the app
// does for PAPPL's functions; it exits 0 when the library's call reached
// the program's.  DRUV_STAND_IN_HIDDEN keeps the definition out of the
// program's dynamic symbol table; DRUV_STAND_IN_PRIVATE stands in for a
// function the library does not export too.
#ifdef DRUV_STAND_IN_HIDDEN
#define DRUV_STAND_IN __attribute__((visibility("hidden")))
#else
#define DRUV_STAND_IN
#endif

extern "C" int papplFakeCaller(int value);

extern "C" DRUV_STAND_IN int papplFakeStandIn(int value) { return value - 1; }

#ifdef DRUV_STAND_IN_PRIVATE
extern "C" int _papplFakePrivate(int value) { return value; }
#endif

int main() { return papplFakeCaller(1) == 0 ? 0 : 1; }
