#include "druv.h"

#include <gtest/gtest.h>
