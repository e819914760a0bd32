// The generator's fast number conversions against the C library they stand
// in for: format_general against snprintf's "%*.*Lg", scan_double against
// strtod, on the values where the two ways could part (ties in decimal,
// the switch to an exponent, subnormals, the edges of the range) and on
// random ones.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "base/number_text.h"
#include "input/scan.h"

namespace multitone {
namespace {

std::string c_library_text(long double v, int width, int precision) {
    char text[128];
    std::snprintf(text, sizeof text, "%*.*Lg", width, precision, v);
    return text;
}

std::string general_text(long double v, int width, int precision) {
    char text[general_format_room];
    const std::size_t n = format_general(text, v, width, precision);
    EXPECT_EQ(n, std::strlen(text));
    return text;
}

TEST(FormatGeneral, SameTextAsTheCLibrary) {
    const long double inf = std::numeric_limits<long double>::infinity();
    const long double values[] = {0.0L,
                                  -0.0L,
                                  1.0L,
                                  0.125L,
                                  0.375L,
                                  2.5L,
                                  12.5L,
                                  999999.5L,
                                  9999999995.0L,
                                  0.00001L,
                                  0.0001L,
                                  9.9999995e-5L,
                                  99999.95L,
                                  1e23L,
                                  5e-324L,
                                  2.2250738585072014e-308L,
                                  1.7976931348623157e308L,
                                  1001.953125L,
                                  48000.0L / 7.0L,  // not a double: the C library's way
                                  1e-4000L,
                                  1e4000L,
                                  inf,
                                  -inf,
                                  std::numeric_limits<long double>::quiet_NaN()};
    for (long double v : values) {
        for (int precision : {1, 2, 6, 9, 17}) {
            for (int width : {0, 17}) {
                EXPECT_EQ(general_text(v, width, precision), c_library_text(v, width, precision))
                    << static_cast<double>(v) << " %" << width << "." << precision << "Lg";
                EXPECT_EQ(general_text(-v, width, precision), c_library_text(-v, width, precision));
            }
        }
    }
    std::mt19937_64 random(20240501);
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t bits = random();
        double any;
        std::memcpy(&any, &bits, sizeof any);
        if (!std::isfinite(any)) continue;
        // An exact tie at the ninth or sixth digit: an odd number of halves.
        const double tie = (static_cast<double>(random() % 2000000) * 2 + 1) / 2 * std::pow(10.0, i % 5 - 2);
        for (double d : {any, tie}) {
            ASSERT_EQ(general_text(d, 17, 9), c_library_text(d, 17, 9)) << d;
            ASSERT_EQ(general_text(d, 0, 6), c_library_text(d, 0, 6)) << d;
        }
    }
}

// The values of listings, where the digits come from scaling by an exact
// power of ten: decimals as a list gives them, bins' frequencies (exact
// binary fractions), every magnitude from 10^-9 to 10^16, and ties at the
// ninth and sixth digit with the digits around them.
TEST(FormatGeneral, SameTextAsTheCLibraryAtListingMagnitudes) {
    std::mt19937_64 random(20261221);
    std::uniform_real_distribution<double> mantissa(1.0, 10.0);
    for (int i = 0; i < 40000; ++i) {
        const int exponent = static_cast<int>(random() % 26) - 9;
        const double values[] = {
            mantissa(random) * std::pow(10.0, exponent),
            static_cast<double>(random() % 360000000) / 1e6,
            static_cast<double>(random() % 1000000) * (48000.0 / 8192.0),
            static_cast<double>(100000000 + random() % 900000000) + 0.5,
            static_cast<double>(100000 + random() % 900000) + (random() % 2 == 0 ? 0.5 : 0.25),
            std::nextafter(static_cast<double>(100000 + random() % 900000) + 0.5, 0.0),
        };
        for (double d : values) {
            for (int precision : {6, 9, 15}) {
                ASSERT_EQ(general_text(d, 17, precision), c_library_text(d, 17, precision)) << d << " " << precision;
                ASSERT_EQ(general_text(-d, 0, precision), c_library_text(-d, 0, precision)) << -d << " " << precision;
            }
        }
    }
    for (double d : {1e-8, 9.9999999995e-9, 1e-5, 9.99999995e-5, 0.0001, 999999999.5, 999999.5, 99999.95, 1e15,
                     999999999999999.0, 1e16}) {
        for (int precision : {1, 2, 6, 9, 15}) {
            EXPECT_EQ(general_text(d, 0, precision), c_library_text(d, 0, precision)) << d << " " << precision;
        }
    }
}

TEST(ScanDouble, SameValueAsStrtod) {
    const char* texts[] = {"+1", "+.5", "1.", ".5", "-0", "+0.0", "-.0e5", "00001", "0.1", "1e-400", "-1e-330",
                           "1e-320", "4.9e-324", "2.4703282292062327e-324", "2.4703282292062328e-324",
                           "1.7976931348623157e308",
                           "1.7976931348623158e308",  // rounds down to the largest double
                           "123456789012345678901234567890",
                           // Halfway between 1 and the next double, and just above it.
                           "1.00000000000000011102230246251565404236316680908203125",
                           "1.000000000000000111022302462515654042363166809082031250000001"};
    for (const char* text : texts) {
        double got = -1;
        ASSERT_TRUE(scan_double(text, &got)) << text;
        const double want = std::strtod(text, nullptr);
        EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text << ": " << got << " against " << want;
    }
    for (const char* overflowing : {"1e309", "-1.7976931348623159e308"}) {
        double got = 3;
        EXPECT_FALSE(scan_double(overflowing, &got)) << overflowing;
        EXPECT_EQ(got, 3);
    }
    std::mt19937_64 random(7);
    for (int i = 0; i < 20000; ++i) {
        std::string text = random() % 3 == 0 ? "-" : random() % 2 == 0 ? "+" : "";
        for (auto digits = random() % 22; digits != 0; --digits) text += static_cast<char>('0' + random() % 10);
        text += '.';
        for (auto digits = random() % 22 + 1; digits != 0; --digits) text += static_cast<char>('0' + random() % 10);
        if (random() % 2 == 0) text += "e" + std::to_string(static_cast<int>(random() % 700) - 350);
        double got = 0;
        const double want = std::strtod(text.c_str(), nullptr);
        // Accepted exactly when strtod's value is finite, and then the same.
        ASSERT_EQ(scan_double(text.c_str(), &got), std::isfinite(want)) << text;
        if (std::isfinite(want)) {
            ASSERT_EQ(std::memcmp(&got, &want, sizeof got), 0) << text;
        }
    }
}

}  // namespace
}  // namespace multitone
