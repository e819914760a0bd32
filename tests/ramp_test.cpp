// The arguments t * omega + phi as pairs of doubles, against the x87's own
// 80-bit computation done here.

#include "numeric/ramp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "numeric/sine.h"
#include "synth/synthesis.h"

using namespace multitone;

namespace {

__extension__ typedef unsigned __int128 u128;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

std::string hex(long double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%La", x);
    return text;
}

struct Pair {
    double h, l;
};

// What the x87 makes of it: the product rounded to 64 bits, the sum
// rounded to 64 bits, then split at the double nearest to it.
Pair x87_pair(long double omega, long double phi, std::int64_t t) {
    const long double x = static_cast<long double>(t) * omega + phi;
    const double h = static_cast<double>(x);
    return {h, static_cast<double>(x - static_cast<long double>(h))};
}

// Whether t * omega lies halfway between two 64-bit values: the exact
// product of the integers t and omega's significand, with its bits beyond
// the first 64 exactly one half.
bool product_is_tie(long double omega, std::int64_t t) {
    if (omega == 0 || t == 0) return false;
    std::uint64_t significand;
    std::memcpy(&significand, &omega, sizeof significand);
    const u128 p = static_cast<u128>(significand) * static_cast<std::uint64_t>(t < 0 ? -t : t);
    const std::uint64_t top = static_cast<std::uint64_t>(p >> 64);
    const int bits = top == 0 ? 64 - __builtin_clzll(static_cast<std::uint64_t>(p)) : 128 - __builtin_clzll(top);
    const int dropped = bits - 64;
    return dropped > 0 && (p & ((u128{1} << dropped) - 1)) == u128{1} << (dropped - 1);
}

// Whether the 80-bit product plus phi lies halfway between two 64-bit
// values: x = RN64(p + phi) with the exact rest err (TwoSum holds at any
// precision), and x + 2 err is the neighbour exactly when err is half the
// spacing on its side.
bool sum_is_tie(long double omega, long double phi, std::int64_t t) {
    const long double p = static_cast<long double>(t) * omega;
    const long double x = p + phi;
    const long double pp = x - phi;
    const long double err = (p - pp) + (phi - (x - pp));
    if (err == 0) return false;
    const long double y = x + 2 * err;
    const long double yy = y - x;
    return (x - (y - yy)) + (2 * err - yy) == 0;
}

struct Tally {
    std::size_t compared = 0, differences = 0, product_ties = 0, sum_ties = 0, vector_calls = 0, vector_declined = 0;
};

// Both ways over t0 .. t0 + n - 1 (the chosen one, and the vector path by
// itself wherever it takes the tone) against the x87 pairs, bit for bit.
void check_range(const char* name, long double omega, long double phi, std::int64_t t0, std::size_t n, Tally& tally) {
    std::vector<double> xh(n), xl(n), vh(n), vl(n);
    ramp_pairs(omega, phi, t0, n, xh.data(), xl.data());
    bool vector_ok = false;
    if (sine_vector_path_available()) {
        ++tally.vector_calls;
        vector_ok = ramp_pairs_vector(omega, phi, t0, n, vh.data(), vl.data());
        if (!vector_ok) ++tally.vector_declined;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const std::int64_t t = t0 + static_cast<std::int64_t>(i);
        const Pair want = x87_pair(omega, phi, t);
        ++tally.compared;
        if (product_is_tie(omega, t)) ++tally.product_ties;
        if (sum_is_tie(omega, phi, t)) ++tally.sum_ties;
        const bool chosen = same_bits(xh[i], want.h) && same_bits(xl[i], want.l);
        const bool vector = !vector_ok || (same_bits(vh[i], want.h) && same_bits(vl[i], want.l));
        if ((!chosen || !vector) && ++tally.differences <= 5) {
            ADD_FAILURE() << name << ": t = " << t << ", omega " << hex(omega) << ", phi " << hex(phi) << ": x87 "
                          << want.h << " + " << want.l << ", ramp_pairs " << xh[i] << " + " << xl[i]
                          << (vector_ok ? ", vector " + std::to_string(vh[i]) + " + " + std::to_string(vl[i]) : "");
        }
    }
}

// A long double with a random 64-bit significand (its leading bit set) in
// 2^e .. 2^(e+1), of either sign.
long double random_extended(std::mt19937_64& rng, int e) {
    const std::uint64_t significand = rng() | (std::uint64_t{1} << 63);
    const long double v = std::ldexp(static_cast<long double>(significand), e - 63);
    return (rng() & 1) != 0 ? -v : v;
}

}  // namespace

// The synthesis's own tones (omega = (k / L) 2 pi, phi from degrees) over
// the times it forms, from the guard's negative ones up, and far along,
// up to the largest time a buffer can have.
TEST(RampPairs, AreTheX87PairsForTheSynthesisTones) {
    std::mt19937_64 rng(22);
    Tally tally;
    for (int k = 0; k < 300; ++k) {
        const std::int32_t length = std::int32_t{1} << (8 + rng() % 16);
        const auto count = static_cast<std::int32_t>(1 + rng() % static_cast<std::uint64_t>(length / 2));
        const long double degrees = static_cast<long double>(rng() % 3600000) / 10000 - (k % 3 == 0 ? 180 : 0);
        const ToneRecord tone = tone_of(count, length, 1.0L, k % 7 == 0 ? 0.0L : degrees, false);
        check_range("synthesis", tone.omega, tone.phi, -400, 4096, tally);
        const auto far = static_cast<std::int64_t>(rng() % ((std::uint64_t{1} << 31) - 4096));
        check_range("synthesis, far", tone.omega, tone.phi, far, 1021, tally);
    }
    check_range("synthesis, last times", two_pi / 3, 1.0L, (std::int64_t{1} << 31) - 1000, 999, tally);
    EXPECT_EQ(tally.differences, 0u) << tally.compared << " arguments";
    EXPECT_GT(tally.product_ties, 100u);
    // These tones are the ones the vector path exists for.
    EXPECT_EQ(tally.vector_declined, 0u) << "of " << tally.vector_calls;
}

// Random significands over a span of magnitudes, omega and phi as far apart
// as 2^-60 and 2^12 and of both signs, over short runs of time near 0
// (where ties of both roundings are common) and anywhere below 2^31.
TEST(RampPairs, AreTheX87PairsForRandomOmegaAndPhi) {
    std::mt19937_64 rng(2022);
    Tally tally;
    for (int k = 0; k < 4000; ++k) {
        const long double omega = random_extended(rng, -40 + static_cast<int>(rng() % 44));
        const long double phi = k % 5 == 0 ? 0.0L : random_extended(rng, -60 + static_cast<int>(rng() % 73));
        const std::int64_t t0 =
            k % 2 == 0 ? -8 : static_cast<std::int64_t>(rng() % (std::uint64_t{1} << 32)) - (std::int64_t{1} << 31);
        const std::int64_t first = std::min<std::int64_t>(t0, (std::int64_t{1} << 31) - 300);
        check_range("random", omega, phi, first, 257, tally);
    }
    EXPECT_EQ(tally.differences, 0u) << tally.compared << " arguments";
    EXPECT_GT(tally.product_ties, 1000u);
    EXPECT_GT(tally.sum_ties, 1000u);
}

// Crafted cases: powers of two and their neighbours, where t * omega and
// the sum cross binades; phi cancelling t * omega at some time, so that
// the sum passes through zero and every small binade near it; zeros of
// both signs; ties made on purpose.
TEST(RampPairs, AreTheX87PairsAtBinadeCrossingsZerosAndTies) {
    const long double below_one = 1 - 0x1p-64L;
    const long double above_one = 1 + 0x1p-63L;
    const long double third = 1.0L / 3;
    // 3 * omega has 65 bits for an odd significand in 2^63 .. 2^65 / 3:
    // every product by an odd t near 3 is a tie or close to one.
    const long double tie_maker = std::ldexp(static_cast<long double>(0xaaaaaaaaaaaaaa01ull), -63);
    struct Case {
        const char* name;
        long double omega, phi;
        std::int64_t t0;
        std::size_t n;
    };
    const Case cases[] = {
        {"omega just below 1", below_one, 0.0L, -70, 300},
        {"omega just above 1", above_one, 0.0L, -70, 300},
        {"omega just below 1, phi just below 1", below_one, below_one, -70, 300},
        {"omega just below 1, phi -1/2", below_one, -0.5L, -70, 300},
        {"omega a power of two, phi just below -1", 0.25L, -below_one, -70, 300},
        {"ties of the product", tie_maker, 0.0L, -70, 300},
        {"ties of the product, phi -1/3", tie_maker, -third, -70, 300},
        {"ties of the product, far", tie_maker, 0.5L, (std::int64_t{1} << 31) - 300, 299},
        {"phi cancels at t = 100", third, -100 * third, 0, 200},
        {"phi cancels at t = 1000, negative omega", -third * 1e-3L, 1000 * third * 1e-3L, 900, 200},
        {"phi just short of cancelling", third, -(100 * third) * above_one, 0, 200},
        {"omega 0, phi 0", 0.0L, 0.0L, -8, 17},
        {"omega -0, phi -0", -0.0L, -0.0L, -8, 17},
        {"omega -0, phi 0", -0.0L, 0.0L, -8, 17},
        {"omega 0, phi -0", 0.0L, -0.0L, -8, 17},
        {"negative omega, phi -0", -third, -0.0L, -8, 17},
        {"omega 0, phi 1/3", 0.0L, third, -8, 17},
        {"omega tiny, phi large", 0x1p-890L * third, 0x1p890L * third, -8, 64},
        {"omega large, phi tiny", 0x1p890L * third, 0x1p-890L * third, -8, 64},
        {"omega at the least, phi at the least", 0x1p-900L, -0x1p-900L * third, -8, 64},
        {"omega just below the least", 0x1p-902L * 3, 0.0L, -8, 64},
        {"omega 1/3, phi 2^-70 / 3", third, 0x1p-70L * third, -8, 4096},
        // From t = 1024 on, t + phi lies just above a tie, by less than any
        // double sum of the small parts keeps.
        {"phi a tie and a little more", 1.0L, 0x1p-54L * (1 + 0x1p-63L), 1000, 64},
    };
    Tally tally;
    for (const Case& c : cases) check_range(c.name, c.omega, c.phi, c.t0, c.n, tally);
    EXPECT_EQ(tally.differences, 0u) << tally.compared << " arguments";
    EXPECT_GT(tally.product_ties, 20u);
    EXPECT_GT(tally.sum_ties, 20u);
}

// Every length around the vector width: the partial last group, and
// nothing written beyond n.
TEST(RampPairs, TakeAnyLength) {
    const long double omega = two_pi * 1234 / 8192;
    const long double phi = 1.25L;
    for (std::size_t n = 0; n <= 9; ++n) {
        std::vector<double> xh(n + 4, 7.0), xl(n + 4, 7.0);
        ramp_pairs(omega, phi, -3, n, xh.data(), xl.data());
        for (std::size_t i = 0; i < n; ++i) {
            const Pair want = x87_pair(omega, phi, -3 + static_cast<std::int64_t>(i));
            EXPECT_TRUE(same_bits(xh[i], want.h) && same_bits(xl[i], want.l)) << "n = " << n << ", i = " << i;
        }
        for (std::size_t i = n; i < n + 4; ++i) EXPECT_TRUE(xh[i] == 7.0 && xl[i] == 7.0) << "n = " << n;
    }
}
