#include "cupsfile.h"
