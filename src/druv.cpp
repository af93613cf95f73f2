#include "druv.h"

// Placeholders until the writer lands.
int DRUV_SendJobStart(DEVMODE *) { return 1; }
int DRUV_SendUserCommand(DEVMODE *, int) { return 1; }
int DRUV_SendPageStart(DEVMODE *) { return 1; }
int DRUV_SendPageEnd(DEVMODE *) { return 1; }
int DRUV_SendJobEnd(DEVMODE *) { return 1; }
