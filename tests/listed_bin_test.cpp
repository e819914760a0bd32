// The one rule for "is this listed frequency on a bin", and the check
// against a listing and the measurement agreeing on it.
#include "analysis/listed_bin.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "analysis/listing_check.h"
#include "base/library_error.h"
#include "measure/measure.h"

namespace multitone {
namespace {

// A bin's frequency as the listing prints it: 9 significant digits.
double listed(double hz) {
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", hz);
    return std::stod(text);
}

TEST(ListedBin, TakesEveryBinAsTheListingPrintsItAndNothingOff) {
    for (double rate : {48000.0, 44100.0, 96000.0, 8000.0}) {
        for (std::int64_t L : {8192, 1000, 65536, 1 << 20}) {
            for (std::int64_t k : {std::int64_t{1}, std::int64_t{3}, L / 3, L / 2 - 1}) {
                const double f = listed(static_cast<double>(k) * rate / static_cast<double>(L));
                EXPECT_EQ(listed_bin(f, L, rate), k) << f << " Hz, L " << L;
                // A frequency between bins, and one a listing could not have printed for this bin.
                EXPECT_FALSE(listed_bin(f * (1 + 1e-7), L, rate)) << f << " Hz, L " << L;
                EXPECT_FALSE(listed_bin((static_cast<double>(k) + 0.5) * rate / static_cast<double>(L), L, rate));
            }
        }
    }
    EXPECT_EQ(listed_bin(0.0, 8192, 48000), 0);
    EXPECT_EQ(listed_bin(-5.859375, 8192, 48000), -1);
    EXPECT_FALSE(listed_bin(std::numeric_limits<double>::quiet_NaN(), 8192, 48000));
    EXPECT_EQ(listed_bin(1e300, 8192, 48000), std::numeric_limits<std::int64_t>::max());
}

TEST(ListedBin, TheListingCheckAndTheMeasurementAgree) {
    constexpr std::int64_t L = 64;
    constexpr double rate = 48000;
    // One period of a tone on bin 5 in counts.
    std::vector<std::int32_t> counts(L);
    std::vector<double> period(L);
    for (std::int64_t n = 0; n < L; ++n) {
        period[static_cast<std::size_t>(n)] =
            0.5 * std::sin(2 * 3.14159265358979323846 * 5 * static_cast<double>(n) / L);
        counts[static_cast<std::size_t>(n)] =
            static_cast<std::int32_t>(std::lround(period[static_cast<std::size_t>(n)] * 8388608.0));
    }
    const double on = listed(5 * rate / L), off = on * (1 + 3e-7);
    for (double f : {on, off}) {
        const ListedTone tone{f, 0.5, 0.0};
        const bool check_takes = [&] {
            try {
                compare_with_listing(counts, L, rate, std::span<const ListedTone>(&tone, 1));
                return true;
            } catch (const Error&) {
                return false;
            }
        }();
        const bool measure_takes = [&] {
            try {
                const std::vector<double> fs{f};
                stimulus_from_period(period, rate, fs);
                return true;
            } catch (const Error&) {
                return false;
            }
        }();
        EXPECT_EQ(check_takes, f == on) << f;
        EXPECT_EQ(measure_takes, f == on) << f;
    }
}

}  // namespace
}  // namespace multitone
