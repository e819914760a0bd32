// platform/real_to_int.h: truncation and rounding to 32 bits at the edges
// of the range, for the infinities and NaN.
#include "platform/real_to_int.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace multitone {
namespace {

const long double inf = std::numeric_limits<long double>::infinity();
const long double nan = std::numeric_limits<long double>::quiet_NaN();

TEST(RealToInt, TruncatesTowardZeroAndSaturates) {
    const struct {
        long double x;
        std::int32_t want;
    } cases[] = {
        {2.9L, 2},
        {-2.9L, -2},
        {-0.0L, 0},
        {0.999999L, 0},
        {2147483646.9L, 2147483646},
        {2147483647.0L, INT32_MAX},
        {2147483647.5L, INT32_MAX},
        {1e30L, INT32_MAX},
        {inf, INT32_MAX},
        {-2147483647.9L, -2147483647},
        {-2147483648.0L, INT32_MIN},
        {-2147483648.5L, INT32_MIN},
        {-inf, INT32_MIN},
        {nan, 0},
        {-nan, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(truncate_to_int32(c.x), c.want) << static_cast<double>(c.x);
}

TEST(RealToInt, RoundsHalvesAwayFromZeroByAddingAHalfThenTruncating) {
    const long double below_half = std::nextafter(0.5L, 0.0L);  // 1/2 - 2^-65
    const struct {
        long double x;
        std::int32_t want;
    } cases[] = {
        {0.5L, 1},
        {-0.5L, -1},
        {1.5L, 2},
        {-2.5L, -3},
        {0.49L, 0},
        {-0.49L, 0},
        // 1/2 - 2^-65 plus 1/2 lies halfway between 1 - 2^-64 and 1 and
        // rounds to 1, the even one: the sum, not the value, decides.
        {below_half, 1},
        {2147483646.4L, 2147483646},
        {2147483646.5L, INT32_MAX},
        {2147483647.4L, INT32_MAX},
        {-2147483647.4L, -2147483647},
        {-2147483647.5L, INT32_MIN},
        {inf, INT32_MAX},
        {-inf, INT32_MIN},
        {nan, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(round_to_int32(c.x), c.want) << static_cast<double>(c.x);
}

}  // namespace
}  // namespace multitone
