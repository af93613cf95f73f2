#include "libloader.h"

// Placeholders until the binding lands.
int LoadCupsLibrary(CupsLibrary *) { return 1; }
void FreeCupsLibrary(CupsLibrary *) {}
