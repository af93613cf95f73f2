#include "cupslanguage.h"
