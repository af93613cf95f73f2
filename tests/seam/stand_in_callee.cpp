// The functions of a stand-in library: one the program defines again, and
// one kept out of the library's dynamic symbol table, as a private symbol
// of a release may be.
extern "C" int papplFakeStandIn(int value) { return value + 1; }

extern "C" __attribute__((visibility("hidden"))) int _papplFakePrivate(int value) { return value; }
