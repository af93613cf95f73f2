// The library's own calls, in a file of their own so that no compiler
// folds them into the callees' bodies.
extern "C" int papplFakeStandIn(int value);
extern "C" __attribute__((visibility("hidden"))) int _papplFakePrivate(int value);

extern "C" int papplFakeCaller(int value) { return _papplFakePrivate(papplFakeStandIn(value)) * 2; }
