// The rate classes of the binary waveform file: the table agrees with the
// writer's codes at every boundary, and the rate of a file is settled from
// what it states, what the user gives and the class's standard rates.
#include "wavefile/rate_class.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "base/library_error.h"

namespace multitone {
namespace {

TEST(RateClass, EveryClassHoldsExactlyTheRatesTheWriterGivesItsCode) {
    for (const RateClass& c : rate_classes) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(rate_code(c.highest_hz), c.code);
        if (c.lowest_hz != std::numeric_limits<std::int32_t>::min()) {
            EXPECT_EQ(rate_code(c.lowest_hz + 1), c.code);
            EXPECT_NE(rate_code(c.lowest_hz), c.code);
            EXPECT_TRUE(rate_in_class(c.lowest_hz + 1, c.code));
            EXPECT_FALSE(rate_in_class(c.lowest_hz, c.code));
        }
        EXPECT_TRUE(rate_in_class(c.highest_hz, c.code));
        for (std::int32_t standard : c.standard_rates_hz) EXPECT_EQ(rate_code(standard), c.code) << standard;
        ASSERT_TRUE(rate_class_of(c.code));
        EXPECT_EQ(rate_class_of(c.code)->highest_hz, c.highest_hz);
    }
    EXPECT_FALSE(rate_class_of(0));
    EXPECT_FALSE(rate_class_of(25));
    EXPECT_FALSE(rate_in_class(48000.5, 24));
    EXPECT_EQ(rates_held_text(14), "rates up to 1000 Hz");
    EXPECT_EQ(rates_held_text(34), "rates from 48001 to 176400 Hz");
    EXPECT_EQ(rates_held_text(27), "rates above 176400 Hz");
    EXPECT_EQ(rates_held_text(99), "no rate");
}

TEST(RateClass, SettlesTheRateFromTheFileTheOptionOrTheOneStandardRate) {
    struct Case {
        std::optional<std::int32_t> stated;
        std::int16_t code;
        std::optional<double> given;
        std::optional<std::int32_t> rate;
        bool noted;
    };
    const Case cases[] = {
        {48000, 24, std::nullopt, 48000, false},        // a text file states it
        {96000, 34, 96000.0, 96000, false},             // and the option agrees
        {std::nullopt, 24, std::nullopt, 48000, true},  // the class's one standard rate
        {std::nullopt, 28, std::nullopt, 44100, true},
        {std::nullopt, 15, std::nullopt, 8000, true},
        {std::nullopt, 24, 44101.0, 44101, false},              // any rate of the class by hand
        {std::nullopt, 34, std::nullopt, std::nullopt, false},  // three standard rates: ask
        {std::nullopt, 23, std::nullopt, std::nullopt, false},  // four
        {std::nullopt, 14, std::nullopt, std::nullopt, false},  // none
        {0, 14, std::nullopt, std::nullopt, false},             // a stated rate no file can have
    };
    for (const Case& c : cases) {
        const WaveformRate r = settle_waveform_rate(c.stated, c.code, c.given);
        EXPECT_EQ(r.rate_hz, c.rate) << c.code;
        EXPECT_EQ(!r.note.empty(), c.noted) << c.code;
        EXPECT_EQ(r.unsettled.empty(), c.rate.has_value()) << c.code;
    }
    EXPECT_EQ(settle_waveform_rate(std::nullopt, 34, std::nullopt).unsettled,
              "a binary waveform file keeps only a rate class: its rate code 34 holds rates from 48001 to 176400 Hz, "
              "among them the standard rates 88200, 96000 and 176400 Hz; give the rate with --rate");
    EXPECT_EQ(settle_waveform_rate(std::nullopt, 14, std::nullopt).unsettled,
              "a binary waveform file keeps only a rate class: its rate code 14 holds rates up to 1000 Hz, none of "
              "them a standard rate; give the rate with --rate");
}

TEST(RateClass, RefusesAGivenRateThatIsNoneOrContradictsTheFile) {
    const std::optional<double> bad[] = {0.0, -1.0, 44100.5, 3e9, std::numeric_limits<double>::quiet_NaN()};
    for (std::optional<double> given : bad) {
        EXPECT_THROW(settle_waveform_rate(std::nullopt, 24, given), Error) << *given;
    }
    EXPECT_THROW(settle_waveform_rate(48000, 24, 44100.0), Error);
    EXPECT_THROW(settle_waveform_rate(std::nullopt, 24, 96000.0), Error);
}

}  // namespace
}  // namespace multitone
