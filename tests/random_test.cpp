// The portable generator against values worked out by hand from the
// published definitions of splitmix64 and xoshiro256** (in exact integer
// arithmetic, outside this program): the first output of splitmix64 from 0
// is its well-known 0xe220a8397b1dcdaf, the state's first word here.
#include "numeric/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using namespace multitone;

namespace {

TEST(Random, KnownOutputsForTwoSeeds) {
    const struct {
        std::uint64_t seed;
        std::vector<std::uint64_t> outputs;
    } cases[] = {
        // State from seed 0: e220a8397b1dcdaf 6e789e6aa1b965f4 06c45d188009454f f88bb8a8724c81ec.
        {0, {0x99ec5f36cb75f2b4, 0xbf6e1f784956452a, 0x1a5f849d4933e6e0, 0x6aa594f1262d2d2c}},
        {1, {0xb3f2af6d0fc710c5, 0x853b559647364cea, 0x92f89756082a4514, 0x642e1c7bc266a3a7}},
    };
    for (const auto& c : cases) {
        Random random(c.seed);
        for (std::uint64_t expected : c.outputs) EXPECT_EQ(random.next(), expected) << "seed " << c.seed;
    }
}

TEST(Random, DoublesAreTheTopBitsExactly) {
    Random random(1);
    const Random replay = random;
    // (0xb3f2af6d0fc710c5 >> 11) / 2^53 and the triangular value from the
    // second and third outputs: (u2 - 1/2) + (u3 - 1/2), exact.
    EXPECT_EQ(random.uniform(), static_cast<double>(0xb3f2af6d0fc710c5ULL >> 11) / 9007199254740992.0);
    const double u2 = static_cast<double>(0x853b559647364ceaULL >> 11) / 9007199254740992.0;
    const double u3 = static_cast<double>(0x92f89756082a4514ULL >> 11) / 9007199254740992.0;
    EXPECT_EQ(random.triangular(), (u2 - 0.5) + (u3 - 0.5));
    // A copy replays the stream.
    Random again = replay;
    EXPECT_EQ(again.next(), 0xb3f2af6d0fc710c5ULL);
}

TEST(Random, UniformStaysInItsRange) {
    Random random(42);
    double low = 1, high = 0, sum = 0;
    constexpr int n = 100000;
    for (int i = 0; i < n; ++i) {
        const double u = random.uniform();
        ASSERT_GE(u, 0.0);
        ASSERT_LT(u, 1.0);
        low = std::min(low, u);
        high = std::max(high, u);
        sum += u;
    }
    // The mean of n uniforms has a standard deviation of 1 / sqrt(12 n).
    EXPECT_NEAR(sum / n, 0.5, 5 / std::sqrt(12.0 * n));
    EXPECT_LT(low, 1e-3);
    EXPECT_GT(high, 1 - 1e-3);
}

}  // namespace
