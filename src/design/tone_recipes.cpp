// Tone sets: the recipes (fractional octaves, log-spaced, linear, a bins
// list) and the frequency of a bin.
#include <cmath>
#include <limits>

#include "base/number_text.h"
#include "design/tone_set.h"
#include "design/tone_set_internal.h"

namespace multitone {

using tone_set_detail::check_placement;
using tone_set_detail::fail;

namespace {

// Equal ends pass; a recipe that needs a real span has to refuse them itself.
void check_range(long double from_hz, long double to_hz) {
    if (!std::isfinite(from_hz) || !std::isfinite(to_hz) || from_hz <= 0 || to_hz <= 0) {
        fail("the frequency range must be positive numbers of Hz");
    }
    if (from_hz > to_hz)
        fail("the frequency range runs backwards: from " + hz_text(static_cast<double>(from_hz)) + " to " +
             hz_text(static_cast<double>(to_hz)));
}

// Takes a real so that a huge count can be refused before it is converted to an integer. The
// negated comparison refuses NaN as well.
void check_count(long double count) {
    if (!(count <= static_cast<long double>(max_recipe_tones))) {
        fail("the recipe gives more than " + std::to_string(max_recipe_tones) + " tones");
    }
}

// log10 of G = 10^(3/10).
constexpr long double log10_g = 0.3L;

// The band index, as a real, whose mid-band frequency is hz.
long double band_position(int n, long double hz) {
    // The inverse of fractional_octave_mid_band_hz. For odd n, 1000 Hz is the middle of band 0;
    // for even n it falls at -0.5, the edge between bands -1 and 0.
    long double x = static_cast<long double>(n) * std::log10(hz / 1000.0L) / log10_g;
    return n % 2 == 0 ? x - 0.5L : x;
}

}  // namespace

long double fractional_octave_mid_band_hz(int bands_per_octave, int band_index) {
    if (bands_per_octave < 1 || bands_per_octave > 10000) fail("bands per octave must be 1 to 10000");
    const long double n = static_cast<long double>(bands_per_octave);
    const long double x = static_cast<long double>(band_index);
    // The exponent of 10: (3/10) * x/N, or (3/10) * (2x+1)/(2N).
    long double exponent =
        bands_per_octave % 2 != 0 ? (3.0L * x) / (10.0L * n) : (3.0L * (2.0L * x + 1.0L)) / (20.0L * n);
    return 1000.0L * std::pow(10.0L, exponent);
}

std::vector<NominalTone> fractional_octave_tones(int bands_per_octave, long double from_hz, long double to_hz) {
    if (bands_per_octave < 1 || bands_per_octave > 10000) fail("bands per octave must be 1 to 10000");
    check_range(from_hz, to_hz);
    // Band x spans positions x - 1/2 .. x + 1/2: its upper edge is above
    // from_hz when x > position(from) - 1/2, its lower edge below to_hz
    // when x < position(to) + 1/2.
    long double first = std::floor(band_position(bands_per_octave, from_hz) + 0.5L);
    long double last = std::ceil(band_position(bands_per_octave, to_hz) - 0.5L);
    // This happens when both ends of the range sit on the same band edge.
    if (last < first) fail("no 1/" + std::to_string(bands_per_octave) + "-octave band lies in the range");
    check_count(last - first + 1);
    // Keeps the band indices within what the cast to int below can hold; the count alone doesn't
    // bound them.
    if (std::fabs(first) > 1e9L || std::fabs(last) > 1e9L) fail("the frequency range is too wide");
    // The edges lie half a band, a factor G^(1/(2N)), either side.
    const long double half_band = std::pow(10.0L, log10_g / (2.0L * static_cast<long double>(bands_per_octave)));
    std::vector<NominalTone> tones;
    for (long double x = first; x <= last; x += 1) {
        long double mid = fractional_octave_mid_band_hz(bands_per_octave, static_cast<int>(x));
        // The zero leaves the bin to be found from the frequency. The band's edges travel with the
        // tone and limit how far the placement may move it.
        tones.push_back({mid, 0, mid / half_band, mid * half_band});
    }
    return tones;
}

std::vector<NominalTone> log_spaced_tones(int count, long double from_hz, long double to_hz) {
    if (count < 1) fail("the tone count must be 1 or more");
    check_count(static_cast<long double>(count));
    check_range(from_hz, to_hz);
    if (count > 1 && from_hz == to_hz) fail("log-spaced tones need a range wider than one frequency");
    std::vector<NominalTone> tones;
    const long double log_from = std::log(from_hz);
    const long double span = std::log(to_hz) - log_from;
    // Half a step as a ratio: four tones from 20 to 20000 Hz are a factor of 10 apart, so each
    // band reaches a factor of sqrt(10), about 3.162, either way and meets its neighbour's.
    const long double half_step = count > 1 ? std::exp(span / (2.0L * static_cast<long double>(count - 1))) : 0;
    for (int i = 0; i < count; ++i) {
        // The two ends are taken as given, since going through the logarithm and back could shift
        // them by a rounding error.
        long double hz =
            i == 0 ? from_hz
            : i == count - 1
                ? to_hz
                : std::exp(log_from + span * static_cast<long double>(i) / static_cast<long double>(count - 1));
        if (count > 1) {
            tones.push_back({hz, 0, hz / half_step, hz * half_step});
        } else {
            // A single tone has no spacing to derive a band from; zero edges let it move to any
            // bin.
            tones.push_back({hz, 0, 0, 0});
        }
    }
    return tones;
}

std::vector<NominalTone> linear_tones(long double step_hz, long double from_hz, long double to_hz) {
    if (!std::isfinite(step_hz) || step_hz <= 0) fail("the step must be a positive number of Hz");
    check_range(from_hz, to_hz);
    // The small allowance keeps the last tone when rounding leaves the quotient just under a whole
    // number, as a step such as 0.1 can.
    long double steps = std::floor((to_hz - from_hz) / step_hz + 1e-9L);
    check_count(steps + 1);
    std::vector<NominalTone> tones;
    for (long double i = 0; i <= steps; i += 1) {
        // Multiplying from the start keeps rounding errors from building up, as they would if the
        // step were added repeatedly.
        long double hz = from_hz + i * step_hz;
        // The lower edge can be negative, as with a first tone at 1 Hz and a step of 10 Hz;
        // move_range then starts at bin 1.
        tones.push_back({hz, 0, hz - step_hz / 2, hz + step_hz / 2});
    }
    return tones;
}

// Reads numbers and ranges separated by commas, with blanks allowed around each: "1, 3-5" gives 1,
// 3, 4, 5. Order and repeats are kept as written. A trailing comma fails, because a number must
// follow it.
std::vector<std::int32_t> parse_bin_list(std::string_view text) {
    std::size_t pos = 0;
    // Reads pos at the moment of the call, which is why the errors below set pos back to the start
    // of the offending item first.
    auto where = [&] { return "bins list, character " + std::to_string(pos + 1) + ": "; };
    auto skip_blanks = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    };
    auto number = [&]() -> std::int32_t {
        skip_blanks();
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') {
            fail(where() + (pos >= text.size() ? "expected a bin number at the end" : "expected a bin number"));
        }
        std::size_t start = pos;
        std::int64_t v = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            v = v * 10 + (text[pos] - '0');
            // Tested after every digit, so the 64-bit value can't overflow however long the number
            // is.
            if (v > std::numeric_limits<std::int32_t>::max()) {
                pos = start;
                fail(where() + "bin number too large");
            }
            ++pos;
        }
        if (v == 0) {
            pos = start;
            fail(where() + "bins start at 1");
        }
        // Trailing blanks are consumed here, so the caller finds a '-', a ',' or the end right at
        // pos.
        skip_blanks();
        return static_cast<std::int32_t>(v);
    };

    skip_blanks();
    if (pos == text.size()) fail("the bins list is empty");
    std::vector<std::int32_t> bins;
    while (true) {
        skip_blanks();
        std::size_t start = pos;
        std::int32_t lo = number();
        std::int32_t hi = lo;
        bool range = pos < text.size() && text[pos] == '-';
        if (range) {
            ++pos;
            hi = number();
            if (hi < lo) {
                pos = start;
                fail(where() + "the range " + std::to_string(lo) + "-" + std::to_string(hi) + " runs backwards");
            }
        }
        // Checked before the range is expanded, so that "1-2000000000" is refused without filling
        // memory.
        if (bins.size() + static_cast<std::size_t>(hi - lo) + 1 > max_recipe_tones) {
            pos = start;
            fail(where() + "the list gives more than " + std::to_string(max_recipe_tones) + " bins");
        }
        // The counter is 64-bit because a 32-bit one would overflow when hi is the largest int32.
        for (std::int64_t b = lo; b <= hi; ++b) bins.push_back(static_cast<std::int32_t>(b));
        if (pos == text.size()) break;
        if (text[pos] != ',') fail(where() + (range ? "expected ','" : "expected ',' or '-'"));
        ++pos;
    }
    return bins;
}

// The division comes first, as in the generator's (bin / L) * rate. Another order could change the
// last bit, and move_range compares these values with band edges exactly.
long double bin_frequency_hz(std::int32_t bin, const PlacementSettings& placement) {
    return (static_cast<long double>(bin) / static_cast<long double>(placement.cycle_length)) *
           placement.sample_rate_hz;
}

std::vector<NominalTone> bin_tones(const std::vector<std::int32_t>& bins, const PlacementSettings& placement) {
    check_placement(placement);
    std::vector<NominalTone> tones;
    tones.reserve(bins.size());
    for (std::int32_t b : bins) {
        if (b < 1) fail("bins start at 1");
        long double hz = bin_frequency_hz(b, placement);
        // Passing the bin itself avoids a round trip through its frequency. Both band edges lie on
        // the bin, so a move can reach only the bins directly beside it. Bins at or above half the
        // rate are let through here and dropped by place_tones.
        tones.push_back({hz, b, hz, hz});
    }
    return tones;
}

}  // namespace multitone
