#include "devmode.h"

#include <gtest/gtest.h>

TEST(Catalogue, Placeholder) { EXPECT_EQ(g_mivo_options_num, 37); }
