// The correctly rounded sine against MPFR, and its paths against each other.

#include "numeric/sine.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "sine_cases.h"

using namespace multitone;
using namespace multitone::sine_cases;

namespace {

// 2500 arguments make the limit of 1 per 1000 in the MPFR count test mean at most 2: 2 * 1000 is
// within 1 * 2500, 3 * 1000 is not.
constexpr std::size_t per_kind = 2500;

// Hexadecimal floating point shows every bit of the significand, so two results that differ in the
// last place also print differently, which a short decimal form would hide.
std::string hex(long double x) {
    char text[64];
    std::snprintf(text, sizeof text, "%La", x);
    return text;
}

// For failure messages only: a kind missing from the table prints as "?" and does not stop the
// test.
const char* name_of(Kind kind) {
    for (const KindName& k : kinds) {
        if (k.kind == kind) return k.name;
    }
    return "?";
}

// Takes a position in kinds, not a Kind. The last value passed moves with that position, so each
// kind gets its own, and it is the same on every call, so the tests that go through here ask for
// the same arguments.
std::vector<long double> arguments_of(std::size_t kind_index) {
    return arguments(kinds[kind_index].kind, per_kind, 20240601 + kind_index);
}

// Index of the first argument where the two results differ, -1 when none.
long first_difference(const std::vector<long double>& a, const std::vector<long double>& b) {
    // Only the length of a bounds the loop, so b must be at least as long.
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Compared by bits because == would take -0 for +0 and would call a NaN different from
        // itself.
        if (!same_bits(a[i], b[i])) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace

TEST(CorrectlyRoundedSine, IsMpfrsCorrectlyRoundedSineForEveryKindOfArgument) {
    // Correct rounding is not promised by the C library's sinl, so that build has nothing to hold
    // against MPFR. The tests that compare the paths with each other have no such skip.
    if (sine_uses_libc) GTEST_SKIP() << "built with MULTITONE_LIBC_SINL";
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        const std::vector<long double> x = arguments_of(k);
        std::size_t differences = 0;
        for (long double v : x) {
            const long double got = correctly_rounded_sin(v);
            const long double want = reference_sin(v);
            // The count goes up only when the bits differ, as && stops before it otherwise. Ten
            // differences give three messages, and the check after the loop still reports all ten.
            if (!same_bits(got, want) && ++differences <= 3) {
                ADD_FAILURE() << kinds[k].name << ": sin(" << hex(v) << ") gave " << hex(got) << ", MPFR " << hex(want);
            }
        }
        EXPECT_EQ(differences, 0u) << kinds[k].name << ", " << x.size() << " arguments";
    }
}

// 0.0L == -0.0L is true, so an ordinary comparison could not see a lost sign.
TEST(CorrectlyRoundedSine, KeepsTheSignOfZero) {
    EXPECT_TRUE(same_bits(correctly_rounded_sin(0.0L), 0.0L));
    EXPECT_TRUE(same_bits(correctly_rounded_sin(-0.0L), -0.0L));
}

TEST(CorrectlyRoundedSine, EveryPathGivesTheSameBits) {
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        const std::vector<long double> x = arguments_of(k);
        // The one-argument function is the yardstick for the four comparisons below, so this test
        // says that the paths agree, not that they are right; the comparison with MPFR does that.
        std::vector<long double> one_by_one(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) one_by_one[i] = correctly_rounded_sin(x[i]);

        std::vector<long double> batch(x.size());
        correctly_rounded_sin_n(x.data(), batch.data(), x.size());
        EXPECT_EQ(first_difference(batch, one_by_one), -1) << kinds[k].name << ": batch";

        std::vector<long double> scalar(x.size());
        correctly_rounded_sin_n_scalar(x.data(), scalar.data(), x.size());
        EXPECT_EQ(first_difference(scalar, one_by_one), -1) << kinds[k].name << ": scalar path";

        // The vector path is called directly only where it is reported as available; elsewhere
        // this check is left out and the others still run.
        if (sine_vector_path_available()) {
            std::vector<long double> vector(x.size());
            correctly_rounded_sin_n_vector(x.data(), vector.data(), x.size());
            EXPECT_EQ(first_difference(vector, one_by_one), -1) << kinds[k].name << ": vector path";
        }

        // Input and output are the same array here. A path that stored a sine before it had loaded
        // every argument of its group would take sines as arguments, and would differ from
        // one_by_one.
        std::vector<long double> in_place = x;
        correctly_rounded_sin_n(in_place.data(), in_place.data(), in_place.size());
        EXPECT_EQ(first_difference(in_place, one_by_one), -1) << kinds[k].name << ": in place";
    }
}

// A sine that two doubles hold exactly: zero, or finite and not below
// 2^-959 in magnitude.
bool splits(long double y) { return y == 0 || (std::fabs(y) >= 0x1p-959L && std::isfinite(y)); }

// hi + lo, summed in 80 bits, is y, a zero with its sign.
bool joins_to(double hi, double lo, long double y) {
    // The sum is taken in long double because a double sum would round lo away. For y = +0 the sum
    // alone is not enough: +0 and -0, or 1 and -1, also add up to +0, so both halves must then be
    // zeros with y's sign.
    return same_bits(static_cast<long double>(hi) + static_cast<long double>(lo), y) &&
           (y != 0 || (same_bits(hi, y) && same_bits(lo, y)));
}

TEST(CorrectlyRoundedSine, PairsInAndOutAreTheSameSines) {
    for (std::size_t k = 0; k < std::size(kinds); ++k) {
        // Two extra arguments that every batch has: the zeros.
        std::vector<long double> x = arguments_of(k);
        x.push_back(-0.0L);
        x.push_back(0.0L);
        std::vector<long double> want(x.size());
        for (std::size_t i = 0; i < x.size(); ++i) want[i] = correctly_rounded_sin(x[i]);
        std::vector<double> hi(x.size()), lo(x.size());
        std::size_t mpfr_calls = 0;
        // The return value is held to be true exactly when every sine of the batch splits: a
        // single one below 2^-959, or a NaN, must turn it false.
        const bool all = correctly_rounded_sin_n_split(x.data(), hi.data(), lo.data(), x.size(), &mpfr_calls);
        bool all_split = true;
        std::size_t differences = 0;
        for (std::size_t i = 0; i < x.size(); ++i) {
            all_split = all_split && splits(want[i]);
            // Where a sine does not split, its halves are not looked at, but the other entries of
            // the same batch must still be right.
            if (splits(want[i]) && !joins_to(hi[i], lo[i], want[i]) && ++differences <= 3) {
                ADD_FAILURE() << kinds[k].name << ": sin(" << hex(x[i]) << ") split as " << hi[i] << " + " << lo[i];
            }
        }
        EXPECT_EQ(all, all_split) << kinds[k].name;

        // The arguments that a pair of doubles holds exactly, given as pairs.
        std::vector<double> xh, xl;
        std::vector<long double> want_of_pair;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double h = static_cast<double>(x[i]);
            // Besides infinities and NaN this drops finite long doubles beyond double's range,
            // which convert to infinity and leave no usable rest.
            if (!std::isfinite(h)) continue;
            // The subtraction is exact: h is x rounded from 64 bits to 53, so the rest needs at
            // most 11. For x = -0 the rest is +0, so the pair is (-0, +0) and -0 is still wanted:
            // the sign of a zero argument comes from its high half.
            const double l = static_cast<double>(x[i] - static_cast<long double>(h));
            // The rest can fail to fit a double only by being too small. For x = 2^-2000 both h
            // and l become 0 while the rest is 2^-2000, so the argument is skipped.
            if (static_cast<long double>(l) != x[i] - static_cast<long double>(h)) continue;
            xh.push_back(h);
            xl.push_back(l);
            want_of_pair.push_back(want[i]);
        }
        // Sized anew for the filtered list and cleared, so no result of the first half of the test
        // can pass for one of the second.
        hi.assign(xh.size(), 0);
        lo.assign(xh.size(), 0);
        const bool all_pairs =
            correctly_rounded_sin_pairs_split(xh.data(), xl.data(), hi.data(), lo.data(), xh.size(), &mpfr_calls);
        all_split = true;
        differences = 0;
        for (std::size_t i = 0; i < xh.size(); ++i) {
            all_split = all_split && splits(want_of_pair[i]);
            if (splits(want_of_pair[i]) && !joins_to(hi[i], lo[i], want_of_pair[i]) && ++differences <= 3) {
                ADD_FAILURE() << kinds[k].name << ": sin(" << xh[i] << " + " << xl[i] << ") split as " << hi[i] << " + "
                              << lo[i];
            }
        }
        EXPECT_EQ(all_pairs, all_split) << kinds[k].name;
        // The two zeros added above always get through the filter, so even a kind that lies
        // outside double's range leaves pairs to test.
        EXPECT_GT(xh.size(), 0u) << kinds[k].name;
    }
}

// Lengths around the vector width, from every offset into the arguments:
// the partial last group, and arguments that are not 32-byte aligned.
// The pairs' path goes eight and four at a time: lengths up to 17 take
// every mix of the two and of the rest.
TEST(CorrectlyRoundedSine, BatchTakesAnyLengthFromAnyOffset) {
    const std::vector<long double> x = arguments(Kind::synthesis, 64, 7);
    std::vector<double> xh(x.size()), xl(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        xh[i] = static_cast<double>(x[i]);
        // Nothing is filtered here, so the comparison below relies on xh + xl being exactly x for
        // these arguments.
        xl[i] = static_cast<double>(x[i] - static_cast<long double>(xh[i]));
    }
    // Doubles at offsets 0 to 3 start 0, 8, 16 and 24 bytes further on, which covers each position
    // within 32 bytes. The furthest argument read is number 3 + 17 = 20 of the 64.
    for (std::size_t offset = 0; offset < 4; ++offset) {
        for (std::size_t count = 0; count <= 17; ++count) {
            // No sine is 5, so an entry that no longer holds 5 has been written to. The long
            // doubles have such a guard on both sides, the pairs one at the end.
            std::vector<long double> out(count + 2, 5.0L);
            correctly_rounded_sin_n(x.data() + offset, out.data() + 1, count);
            std::vector<double> hi(count + 1, 5.0), lo(count + 1, 5.0);
            std::size_t mpfr_calls = 0;
            // At count 0 the loop below checks nothing, but the guards must survive and an empty
            // batch must still report that all its sines split.
            EXPECT_TRUE(correctly_rounded_sin_pairs_split(xh.data() + offset, xl.data() + offset, hi.data(), lo.data(),
                                                          count, &mpfr_calls));
            for (std::size_t i = 0; i < count; ++i) {
                const long double want = correctly_rounded_sin(x[offset + i]);
                ASSERT_TRUE(same_bits(out[i + 1], want))
                    << "offset " << offset << ", count " << count << ", entry " << i;
                ASSERT_TRUE(joins_to(hi[i], lo[i], want))
                    << "pairs, offset " << offset << ", count " << count << ", entry " << i;
            }
            EXPECT_EQ(out[0], 5.0L);
            EXPECT_EQ(out[count + 1], 5.0L) << "count " << count << " wrote past the end";
            EXPECT_TRUE(hi[count] == 5.0 && lo[count] == 5.0) << "pairs, count " << count << " wrote past the end";
        }
    }
}

// What goes to MPFR: every argument beyond the fast range, none of the
// tiny, subnormal or non-finite ones, and hardly any of the synthesis's
// or of those next to multiples of pi/2 (the exact reduction decides
// those next to multiples of pi).
TEST(CorrectlyRoundedSine, CountsTheArgumentsItSendsToMpfr) {
    if (sine_uses_libc) GTEST_SKIP() << "built with MULTITONE_LIBC_SINL";
    struct Case {
        Kind kind;
        // Bounds on the share sent to MPFR: 1000 with 1000 asks for every argument, 0 with 0 for
        // none.
        std::size_t at_least, at_most;  // per 1000
    };
    const Case cases[] = {
        {Kind::large, 1000, 1000},
        {Kind::near_half_pi_far, 1000, 1000},
        {Kind::tiny, 0, 0},
        {Kind::subnormal, 0, 0},
        {Kind::synthesis, 0, 1},
        {Kind::near_half_pi, 0, 1},
        {Kind::near_pi_hardest, 0, 1},
    };
    for (const Case& c : cases) {
        const std::vector<long double> x = arguments(c.kind, per_kind, 99);
        std::vector<long double> out(x.size());
        // Both functions return how many arguments they sent. The loop needs them to have the same
        // signature, as auto* stands for one pointer type.
        for (auto* path : {&correctly_rounded_sin_n, &correctly_rounded_sin_n_scalar}) {
            const std::size_t sent = path(x.data(), out.data(), x.size());
            // Multiplied out instead of divided, so no integer division rounds the share down.
            EXPECT_GE(sent * 1000, c.at_least * x.size()) << name_of(c.kind) << ": " << sent;
            EXPECT_LE(sent * 1000, c.at_most * x.size()) << name_of(c.kind) << ": " << sent;
        }
    }
    // The list holds both zeros as well. Only the count is checked for these five, not the values
    // written to out.
    const long double non_finite[] = {std::numeric_limits<long double>::infinity(),
                                      -std::numeric_limits<long double>::infinity(),
                                      std::numeric_limits<long double>::quiet_NaN(), 0.0L, -0.0L};
    long double out[std::size(non_finite)];
    EXPECT_EQ(correctly_rounded_sin_n(non_finite, out, std::size(non_finite)), 0u);
}
