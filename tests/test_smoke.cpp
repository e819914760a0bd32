#include <gtest/gtest.h>
#include "input/scan.h"
TEST(Smoke, Scan) { double v; EXPECT_TRUE(multitone::scan_double("1e3", &v)); EXPECT_EQ(v, 1000.0); }
