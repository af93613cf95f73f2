#include "devmode.h"

#include "rastertodruv.h"

// Placeholder until the settings code lands.
short bInitCupsOptions(PDEV *, char **) { return 0; }
