#include "rastertodruv.h"

int rastertodruv_main(int, char **) { return 1; }
