// Frequency-bin placement: cycle counts, the report and listing lines, the
// occupied-bin warnings, the /X phases and the Nyquist refusal.
#include "synth/placement.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "support/stages.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// With the defaults a bin is 48000 / 8192 = 5.859375 Hz, exactly.
constexpr long double bin_hz = 5.859375L;

// An empty unit still leaves the space after the amplitude, so a linear report line ends in a
// blank. The line break comes first, not last.
std::string report_line(long cycles, long double hz, long double amplitude, const char* unit = "") {
    char text[160];
    std::snprintf(text, sizeof text, "\nGenerating Component = %8ld cycles of %17.9Lg Hz at %Lg %s", cycles, hz,
                  amplitude, unit);
    return text;
}

// Three right-aligned fields of 17 characters with a comma and four blanks between them, ended by
// CR LF. The last test but two cuts the line by these widths.
std::string listing_line(long double hz, long double amplitude, long double phase) {
    char text[128];
    std::snprintf(text, sizeof text, "%17.9Lg,    %17.9Lg,    %17.9Lg\r\n", hz, amplitude, phase);
    return text;
}

// The count is of components placed before the new one, and the plural starts at 2. No line break
// follows, because the report line brings its own.
std::string warning(int count) {
    return "\nWARNING: The next frequency bin already contains " + std::to_string(count) + " component" +
           (count >= 2 ? "s" : "");
}

}  // namespace

// The expected text is spelled out rather than built by the helpers, which pins the format itself.
// 1000 / 5.859375 = 170.67 rounds to bin 171, at 1001.953125 Hz, printed with nine significant
// digits.
TEST(Placement, ReportAndListingLinesByteForByte) {
    TextStage s;
    const PlacedComponent placed = s.place(1000, 0.5L, 90);
    EXPECT_EQ(placed.cycle_count, 171);
    EXPECT_EQ(placed.frequency_hz, 171 * bin_hz);
    EXPECT_EQ(placed.amplitude, 0.5L);
    EXPECT_EQ(placed.phase_deg, 90);
    s.place(6000, 1, 0);
    EXPECT_EQ(s.out(),
              "\nGenerating Component =      171 cycles of        1001.95312 Hz at 0.5 "
              "\nGenerating Component =     1024 cycles of              6000 Hz at 1 ");
    EXPECT_EQ(s.listing(),
              "       1001.95312,                  0.5,                   90\r\n"
              "             6000,                    1,                    0\r\n");

    TextStage db;
    // A level in dB is printed as given, -20, not converted. The unit appears in the report but
    // not in the listing.
    db.ctx().list.amplitude_in_db = true;
    db.place(6000, -20, 0);
    EXPECT_EQ(db.out(), "\nGenerating Component =     1024 cycles of              6000 Hz at -20 dB");
    EXPECT_EQ(db.listing(), "             6000,                  -20,                    0\r\n");
}

// The cycle count of each frequency, rounded or truncated (/T), and the
// Nyquist test on the placed frequency.
TEST(Placement, CycleCountsRoundingTruncationAndNyquist) {
    struct Case {
        long double hz;
        bool round;
        std::int32_t cycles;
        bool refused;
    };
    // 23997.0703125 Hz is 4095.5 bins: rounded it becomes 4096, exactly half the rate, and is
    // refused; truncated it becomes 4095 and passes. Frequencies that would give bin 0 or a
    // negative one are raised to bin 1, as 2.9 Hz (0.49 bins) is.
    const std::vector<Case> cases = {
        {1000, true, 171, false},
        {1000, false, 170, false},
        {6000, true, 1024, false},
        {6000, false, 1024, false},
        {0, true, 1, false},
        {-5, true, 1, false},
        {-1000, true, 1, false},
        {2.9L, true, 1, false},
        {2.9L, false, 1, false},
        {23994.140625L, true, 4095, false},
        {23997.0703125L, true, 4096, true},
        {23997.0703125L, false, 4095, false},
        {24000, true, 4096, true},
        {30000, true, 5120, true},
        // Beyond the table: counted as an empty bin, then refused.
        {100000, true, 17067, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<double>(c.hz)) + (c.round ? " rounded" : " truncated"));
        TextStage s;
        s.settings().round_frequencies = c.round;
        // The count is checked by itself first, then through place(), where the same number must
        // reach the report, the listing and the bin table.
        EXPECT_EQ(cycle_count_of(c.hz, 8192, 48000.0L, c.round), c.cycles);
        int code = fatal_code_of([&] { s.place(c.hz, 0.25L, 30); });
        EXPECT_EQ(code, c.refused ? 5 : no_fatal_error);
        // Both outputs show the frequency of the bin, not the one asked for.
        const long double placed = c.cycles * bin_hz;
        EXPECT_EQ(s.out(), report_line(c.cycles, placed, 0.25L));
        // The refused component keeps its listing line.
        EXPECT_EQ(s.listing(), listing_line(placed, 0.25L, 30));
        // Count 17067 must not index the table. Within it, an accepted component leaves 1 in its
        // bin and a refused one leaves 0.
        if (static_cast<std::size_t>(c.cycles) < s.bins().counts.size()) {
            EXPECT_EQ(s.bins().counts[static_cast<std::size_t>(c.cycles)], c.refused ? 0 : 1);
        }
    }
}

// 494 Hz rounds to bin 49, 490 Hz, and is accepted. 499 Hz rounds to bin 50, 500 Hz, and is
// refused although the requested frequency is below half the rate.
TEST(Placement, RateAndCycleLengthSetTheBins) {
    // L = 100 at 1000 Hz: bins of 10 Hz, half the rate is bin 50.
    for (long double hz : {494.0L, 499.0L}) {
        TextStage s;
        s.settings().cycle_length = 100;
        s.settings().sample_rate = 1000;
        // The stage was constructed before its length and rate were changed, so the bins are
        // reallocated before anything is placed.
        s.reallocate_bins();
        int code = fatal_code_of([&] { s.place(hz, 1, 0); });
        if (hz < 495) {
            EXPECT_EQ(code, no_fatal_error);
            EXPECT_EQ(s.out(), report_line(49, 490, 1));
        } else {
            EXPECT_EQ(code, 5);
            EXPECT_EQ(s.out(), report_line(50, 500, 1));
        }
    }
}

// Huge frequencies stop at INT32_MAX instead of wrapping, while huge negative ones and NaN end at
// the lower bound of 1.
TEST(Placement, CycleCountsSaturateBeforeTheLowerBound) {
    TextStage s;
    const long double nan = std::numeric_limits<long double>::quiet_NaN();
    EXPECT_EQ(cycle_count_of(1e300L, 8192, 48000.0L, true), INT32_MAX);
    EXPECT_EQ(cycle_count_of(-1e300L, 8192, 48000.0L, true), 1);
    EXPECT_EQ(cycle_count_of(nan, 8192, 48000.0L, true), 1);
    EXPECT_EQ(cycle_count_of(1e300L, 8192, 48000.0L, false), INT32_MAX);

    // Far above the rate, with /X: reported, listed, then refused at once.
    s.settings().quadratic_phases = true;
    // The component count is the divisor n in the quadratic phase, so it has to be set before
    // place() is called with /X on.
    s.ctx().list.component_count = 1;
    EXPECT_EQ(fatal_code_of([&] { s.place(1e300L, 1, 0); }), 5);
    const long double placed = 2147483647.0L * bin_hz;
    EXPECT_EQ(s.out(), report_line(2147483647, placed, 1));
    std::string listing = s.listing();
    // Keeps the frequency and amplitude fields with their separators, 44 characters, and drops the
    // placeholder phase of 0.
    const std::string head = listing_line(placed, 1, 0).substr(0, 17 + 5 + 17 + 5);
    EXPECT_EQ(listing.substr(0, head.size()), head);
    // The phase starts right after the head; strtold skips the padding and stops at the CR. With k
    // = 2147483646 the unreduced phase is about 8.3e20 degrees, and the checks below ask just for
    // a result in (0, 360].
    long double phase = std::strtold(listing.c_str() + head.size(), nullptr);
    EXPECT_GT(phase, 0);
    EXPECT_LE(phase, 360);
}

TEST(Placement, OccupiedBinsWarnWithTheCountAlreadyThere) {
    TextStage s;
    // 1000, 1001 and 1002 Hz all round to bin 171; 6000 Hz is bin 1024.
    for (long double hz : {1000.0L, 1001.0L, 6000.0L, 1002.0L}) s.place(hz, 1, 0);
    // A warning precedes the report line of the component it concerns. The 6000 Hz tone sits in
    // another bin, so it draws no warning and leaves the count for bin 171 at 2.
    EXPECT_EQ(s.out(), report_line(171, 171 * bin_hz, 1) + warning(1) + report_line(171, 171 * bin_hz, 1) +
                           report_line(1024, 6000, 1) + warning(2) + report_line(171, 171 * bin_hz, 1));
    EXPECT_EQ(s.ctx().list.occupied_bin_warnings, 2);

    // More components than an 8-bit count holds.
    TextStage many;
    for (int i = 0; i < 130; ++i) many.place(1000, 1, 0);
    // The first of the 130 placements finds the bin empty; the other 129 warn.
    EXPECT_EQ(many.ctx().list.occupied_bin_warnings, 129);
    EXPECT_EQ(many.bins().counts[171], 130);
    const std::string out = many.out();
    const std::string last = warning(129) + report_line(171, 171 * bin_hz, 1);
    // Compares just the end of the output, where the last warning must name 129 components.
    EXPECT_EQ(out.substr(out.size() - last.size()), last);
}

// p = (k * k / n) * 180 with k = bin - 1, brought into (0, 360] above 360;
// it replaces the given phase.
TEST(Placement, QuadraticPhasesReplaceTheGivenPhase) {
    struct Case {
        std::int64_t n;
        long double hz;
        std::int32_t bin;
        long double phase;
    };
    const std::vector<Case> cases = {
        {4, 1000, 171, 180},      // 1300500 - 3612 * 360
        {4, 0, 1, 0},             // k = 0
        {1, 3 * bin_hz, 3, 360},  // 720 is a whole multiple
        {2, 3 * bin_hz, 3, 360},  // exactly 360 stays
        {1, 2 * bin_hz, 2, 180},
        {4, 4 * bin_hz, 4, 45},  // 405
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("n " + std::to_string(c.n) + " bin " + std::to_string(c.bin));
        // The quotient keeps its fraction: bin 4 with n = 4 gives 9 / 4 * 180 = 405, hence 45.
        // Integer division would give 2 * 180 = 360.
        EXPECT_EQ(quadratic_phase_deg(c.bin, c.n), c.phase);
        TextStage s;
        s.settings().quadratic_phases = true;
        s.ctx().list.component_count = c.n;
        // The 77 degrees passed here must not show up in the listing, even for bin 1, where the
        // replacement phase is 0.
        s.place(c.hz, 0.5L, 77);
        EXPECT_EQ(s.listing(), listing_line(c.bin * bin_hz, 0.5L, c.phase));
    }
}
