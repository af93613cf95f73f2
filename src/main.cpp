// Thin entry point; the filter lives in the core library so tests can call it.
#include "rastertodruv.h"

int main(int argc, char **argv) { return rastertodruv_main(argc, argv); }
