#include "cupsarray.h"
