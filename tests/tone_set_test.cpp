// Tone-set design: the recipes against their formulas, placement against
// the built generator, the product filter against a brute-force
// enumeration, collisions, bins-list errors and levels in closed form.
#include "design/tone_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "input/scan.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"
#include "synth/placement.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// The mid-band frequency of band x, 1/N octave, base 10, by exp and log
// rather than the library's pow: G^(x/N) = e^((x/N) * 0.3 ln 10) for odd N,
// G^((2x+1)/(2N)) for even N.
long double reference_mid_band(int n, int x) {
    long double power = n % 2 != 0 ? static_cast<long double>(x) / n : (2.0L * x + 1.0L) / (2.0L * n);
    return 1000.0L * std::exp(power * 0.3L * std::log(10.0L));
}

std::vector<long double> frequencies(const std::vector<NominalTone>& tones) {
    std::vector<long double> f;
    for (const NominalTone& t : tones) f.push_back(t.frequency_hz);
    return f;
}

std::vector<std::int32_t> kept_bins(const ToneSet& set) {
    std::vector<std::int32_t> bins;
    for (const PlacedTone& t : set.tones) {
        if (t.fate != ToneFate::dropped) bins.push_back(t.bin);
    }
    return bins;
}

std::string message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const ToneSetError& e) {
        return e.what();
    }
    return "(no error)";
}

// --- Brute-force product enumeration, written out from the definition.

// Where a product lands among the bins 1 .. (L-1)/2, or 0.
std::int64_t land(std::int64_t v, std::int32_t length) { return v >= 1 && 2 * v < length ? v : 0; }

// Every harmonic (order 2..K) of every bin in `bins` and every product
// |m a +- n b| of two different bins with m, n >= 1, m + n <= K: the first
// one that lands on a bin of `bins`, as text, or "" when none does.
std::string product_landing(const std::vector<std::int32_t>& bins, int order, std::int32_t length) {
    std::set<std::int64_t> tone(bins.begin(), bins.end());
    for (std::int64_t a : bins) {
        for (int h = 2; h <= order; ++h) {
            std::int64_t b = land(h * a, length);
            if (b != 0 && tone.count(b) != 0) return format_text("%d*%lld", h, static_cast<long long>(a));
        }
        for (std::int64_t c : bins) {
            if (c == a) continue;
            for (int m = 1; m <= order; ++m) {
                for (int n = 1; m + n <= order; ++n) {
                    for (std::int64_t v : {m * a + n * c, static_cast<std::int64_t>(std::llabs(m * a - n * c))}) {
                        std::int64_t b = land(v, length);
                        if (b != 0 && tone.count(b) != 0) {
                            return format_text("%d*%lld,%d*%lld -> %lld", m, static_cast<long long>(a), n,
                                               static_cast<long long>(c), static_cast<long long>(b));
                        }
                    }
                }
            }
        }
    }
    return "";
}

// Whether bin c may join the bins chosen so far, from the definition.
bool admissible(const std::vector<std::int32_t>& chosen, std::int32_t c, const FilterSettings& f, std::int32_t length) {
    if (c < 1 || 2 * c >= length) return false;
    if (f.odd_bins && c % 2 == 0) return false;
    if (std::find(chosen.begin(), chosen.end(), c) != chosen.end()) return false;
    if (f.avoid_products_order == 0) return true;
    std::vector<std::int32_t> with = chosen;
    with.push_back(c);
    return product_landing(with, f.avoid_products_order, length).empty();
}

// Whether a move of t may take bin b: its frequency lies in the band (edges
// included), or it is the first bin beyond an edge; any bin when t has no
// band.
bool may_move_to(const PlacedTone& t, std::int32_t b, const PlacementSettings& p) {
    if (t.band_low_hz == 0 && t.band_high_hz == 0) return true;
    auto hz = [&](std::int32_t x) { return static_cast<long double>(x) / p.cycle_length * p.sample_rate_hz; };
    const long double low = t.band_low_hz, high = t.band_high_hz;
    if (hz(b) >= low && hz(b) <= high) return true;
    return (hz(b) < low && hz(b + 1) >= low) || (hz(b) > high && hz(b - 1) <= high);
}

// Replays the greedy choice from the definition: every kept tone's bin is
// admissible given the tones before it, the generator's bin is kept when
// admissible, a moved tone's bin is an admissible one of its band nearest
// the generator's bin, and a tone is dropped only when its bin was not
// admissible.
void expect_greedy_and_nearest(const ToneSet& set) {
    std::vector<std::int32_t> chosen;
    const std::int32_t length = set.placement.cycle_length;
    for (const PlacedTone& t : set.tones) {
        SCOPED_TRACE(format_text("tone at %Lg Hz, generator bin %d", t.nominal_hz, t.generator_bin));
        auto may_take = [&](std::int32_t b) {
            // The band first: it is cheap, and rules out most bins of a banded tone.
            return may_move_to(t, b, set.placement) && admissible(chosen, b, set.filters, length);
        };
        bool own_ok = admissible(chosen, t.generator_bin, set.filters, length);
        if (t.fate == ToneFate::kept) {
            EXPECT_EQ(t.bin, t.generator_bin);
            EXPECT_TRUE(own_ok);
        } else {
            EXPECT_FALSE(own_ok);
        }
        if (t.fate == ToneFate::moved) {
            EXPECT_TRUE(may_take(t.bin));
            std::int32_t distance = std::abs(t.bin - t.generator_bin);
            for (std::int32_t d = 0; d < distance; ++d) {
                EXPECT_FALSE(may_take(t.generator_bin - d));
                EXPECT_FALSE(may_take(t.generator_bin + d));
            }
        }
        if (t.fate == ToneFate::dropped && t.reason == ToneReason::no_admissible_bin) {
            for (std::int32_t b = 1; 2 * b < length; ++b) EXPECT_FALSE(may_take(b)) << b;
        }
        if (t.fate != ToneFate::dropped) chosen.push_back(t.bin);
    }
}

// --- The generator's view of a written list.

struct ListingLine {
    std::string frequency_field;
    double frequency_hz;
};

// Runs the built generator with /W (listing only) on the list and returns
// its listing's component lines.
std::vector<ListingLine> generator_listing(const std::string& list, const PlacementSettings& p) {
    TempDir dir;
    write_file(dir.file("set.dat"), list);
    std::vector<std::string> args = {"/W", "/R", format_text("%.21Lg", p.sample_rate_hz), "/L",
                                     std::to_string(p.cycle_length)};
    if (!p.round_frequencies) args.push_back("/T");
    args.push_back("set.dat");
    args.push_back("out");
    RunOutput run = run_binary(args, dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::string listing = read_file(dir.file("out.daf"));
    EXPECT_FALSE(listing.empty());
    EXPECT_EQ(listing.back(), '\x1a');
    std::vector<ListingLine> lines;
    std::size_t start = listing.find("\r\n");  // behind the title
    while (start != std::string::npos) {
        start += 2;
        std::size_t end = listing.find("\r\n", start);
        if (end == std::string::npos) break;
        std::string line = listing.substr(start, end - start);
        ComponentLine values;
        EXPECT_EQ(scan_component_line(line.c_str(), &values), 3) << line;
        lines.push_back({line.substr(0, line.find(',')), values.frequency_hz});
        start = end;
    }
    return lines;
}

// The written list is placed by the generator exactly where the set says:
// the listing's frequencies are the bins' k * rate / L, in %17.9Lg.
void expect_generator_places(const ToneSet& set, const std::string& list) {
    const PlacementSettings& p = set.placement;
    std::vector<std::int32_t> bins = kept_bins(set);
    std::sort(bins.begin(), bins.end());
    std::vector<ListingLine> listing = generator_listing(list, p);
    ASSERT_EQ(listing.size(), bins.size());
    for (std::size_t i = 0; i < bins.size(); ++i) {
        long double expected = static_cast<long double>(bins[i]) * p.sample_rate_hz / p.cycle_length;
        EXPECT_EQ(listing[i].frequency_field, format_text("%17.9Lg", expected)) << "bin " << bins[i];
        EXPECT_EQ(std::lround(listing[i].frequency_hz * p.cycle_length / static_cast<double>(p.sample_rate_hz)),
                  bins[i]);
    }
}

const std::vector<PlacementSettings> placement_cases = {
    {48000, 8192, true}, {48000, 8192, false}, {44100, 4096, false},
    {96000, 1000, true}, {22050, 8191, false}, {44100.5L, 777, true},
};

}  // namespace

// The 31 ISO third-octave bands from nominal 20 Hz to 20 kHz, each against
// the formula and against its nominal (preferred-number) frequency.
TEST(ToneSetRecipes, IsoThirdOctaveCentres) {
    const std::vector<double> nominal = {20,   25,   31.5, 40,   50,   63,    80,    100,   125,  160,  200,
                                         250,  315,  400,  500,  630,  800,   1000,  1250,  1600, 2000, 2500,
                                         3150, 4000, 5000, 6300, 8000, 10000, 12500, 16000, 20000};
    std::vector<long double> f = frequencies(fractional_octave_tones(3, 20, 20000));
    ASSERT_EQ(f.size(), nominal.size());
    for (std::size_t i = 0; i < f.size(); ++i) {
        int x = static_cast<int>(i) - 17;  // band 0 is 1 kHz
        EXPECT_NEAR(static_cast<double>(f[i] / reference_mid_band(3, x)), 1.0, 1e-17) << i;
        EXPECT_NEAR(static_cast<double>(f[i]) / nominal[i], 1.0, 0.01) << i;
    }
    EXPECT_NEAR(static_cast<double>(f.front()), 19.9526231496888, 1e-12);
    EXPECT_NEAR(static_cast<double>(f.back()), 19952.6231496888, 1e-9);
}

// 1/N-octave sets for odd and even N against the formula, and the bounds
// against the rule stated (a band overlapping the range), by scanning band
// indices far beyond the range.
TEST(ToneSetRecipes, FractionalOctaveSetsMatchFormulaAndBounds) {
    struct Range {
        long double from, to;
    };
    for (int n : {1, 2, 3, 6, 12, 24}) {
        for (Range r : {Range{20, 20000}, Range{21, 19000}, Range{500, 700}, Range{3, 4}}) {
            SCOPED_TRACE(format_text("1/%d octave, %Lg to %Lg Hz", n, r.from, r.to));
            std::vector<long double> expected;
            const long double half_band = std::exp(0.3L * std::log(10.0L) / (2.0L * n));
            for (int x = -40 * n; x <= 40 * n; ++x) {
                long double mid = reference_mid_band(n, x);
                if (mid * half_band > r.from && mid / half_band < r.to) expected.push_back(mid);
            }
            std::vector<long double> got = frequencies(fractional_octave_tones(n, r.from, r.to));
            ASSERT_EQ(got.size(), expected.size());
            for (std::size_t i = 0; i < got.size(); ++i) {
                EXPECT_NEAR(static_cast<double>(got[i] / expected[i]), 1.0, 1e-17);
            }
        }
    }
    // 20 Hz and 20 kHz lie in bands -34 and 26 of the sixths (positions
    // -34.48 and 25.52) and in bands -68 and 52 of the twelfths.
    EXPECT_EQ(fractional_octave_tones(6, 20, 20000).size(), 61u);
    EXPECT_EQ(fractional_octave_tones(12, 20, 20000).size(), 121u);
    // For even N, 1 kHz is a band edge: as the lower bound it belongs to the
    // band above, as the upper bound to the band below.
    EXPECT_NEAR(static_cast<double>(fractional_octave_tones(2, 1000, 1100).front().frequency_hz),
                static_cast<double>(reference_mid_band(2, 0)), 1e-9);
    EXPECT_NEAR(static_cast<double>(fractional_octave_tones(2, 900, 1000).back().frequency_hz),
                static_cast<double>(reference_mid_band(2, -1)), 1e-9);
    EXPECT_EQ(message_of([] { fractional_octave_tones(2, 1000, 1000); }), "no 1/2-octave band lies in the range");
}

TEST(ToneSetRecipes, LogSpacedAndLinear) {
    std::vector<long double> log = frequencies(log_spaced_tones(5, 10, 100000));
    ASSERT_EQ(log.size(), 5u);
    for (std::size_t i = 0; i < log.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(log[i] / std::pow(10.0L, 1.0L + static_cast<long double>(i))), 1.0, 1e-17);
    }
    EXPECT_EQ(frequencies(log_spaced_tones(1, 440, 880)), std::vector<long double>{440});

    EXPECT_EQ(frequencies(linear_tones(10, 100, 135)), (std::vector<long double>{100, 110, 120, 130}));
    // 1 + 3 * 0.1 is not 1.3 in binary; the end still counts.
    EXPECT_EQ(linear_tones(0.1L, 1, 1.3L).size(), 4u);

    struct Bad {
        std::function<void()> call;
        const char* message;
    };
    const std::vector<Bad> bad = {
        {[] { log_spaced_tones(0, 10, 100); }, "the tone count must be 1 or more"},
        {[] { log_spaced_tones(3, 100, 10); }, "the frequency range runs backwards: from 100 Hz to 10 Hz"},
        {[] { log_spaced_tones(3, 100, 100); }, "log-spaced tones need a range wider than one frequency"},
        {[] { linear_tones(0, 10, 100); }, "the step must be a positive number of Hz"},
        {[] { linear_tones(1e-9L, 1, 1e6L); }, "the recipe gives more than 1048576 tones"},
        {[] { linear_tones(10, 0, 100); }, "the frequency range must be positive numbers of Hz"},
        {[] { fractional_octave_tones(3, NAN, 100); }, "the frequency range must be positive numbers of Hz"},
        {[] { fractional_octave_tones(0, 10, 100); }, "bands per octave must be 1 to 10000"},
    };
    for (const Bad& b : bad) EXPECT_EQ(message_of(b.call), b.message);
}

TEST(ToneSetRecipes, BinsListParsing) {
    EXPECT_EQ(parse_bin_list("1-3,7"), (std::vector<std::int32_t>{1, 2, 3, 7}));
    EXPECT_EQ(parse_bin_list(" 9 , 2 - 4 "), (std::vector<std::int32_t>{9, 2, 3, 4}));
    EXPECT_EQ(parse_bin_list("2147483647"), (std::vector<std::int32_t>{2147483647}));
    EXPECT_EQ(parse_bin_list("1-100,200").size(), 101u);

    const std::vector<std::pair<const char*, const char*>> errors = {
        {"", "the bins list is empty"},
        {"  ", "the bins list is empty"},
        {"1,", "bins list, character 3: expected a bin number at the end"},
        {"1,,2", "bins list, character 3: expected a bin number"},
        {"x", "bins list, character 1: expected a bin number"},
        {"-5", "bins list, character 1: expected a bin number"},
        {"3,0", "bins list, character 3: bins start at 1"},
        {"1, 5-3", "bins list, character 4: the range 5-3 runs backwards"},
        {"1-2-3", "bins list, character 4: expected ','"},
        {"1;2", "bins list, character 2: expected ',' or '-'"},
        {"1.5", "bins list, character 2: expected ',' or '-'"},
        {"2147483648", "bins list, character 1: bin number too large"},
        {"1-2000000", "bins list, character 1: the list gives more than 1048576 bins"},
    };
    for (const auto& [text, message] : errors) EXPECT_EQ(message_of([&] { parse_bin_list(text); }), message) << text;
}

// Every bin's written frequency reads back, through the generator's own
// scanner and cycle_count_of, onto that bin, under rounding and truncation.
TEST(ToneSetPlacement, EveryBinFrequencyTextRoundTrips) {
    for (const PlacementSettings& p : placement_cases) {
        SCOPED_TRACE(format_text("rate %Lg, L %d, %s", p.sample_rate_hz, p.cycle_length,
                                 p.round_frequencies ? "round" : "truncate"));
        int nearest_double_fails = 0;
        for (std::int32_t k = 1; 2 * k < p.cycle_length; ++k) {
            std::string text = bin_frequency_text(k, p);
            ComponentLine values;
            ASSERT_EQ(scan_component_line((text + ",1").c_str(), &values), 2);
            ASSERT_EQ(cycle_count_of(values.frequency_hz, p.cycle_length, p.sample_rate_hz, p.round_frequencies), k)
                << text;
            // The text is the bin's frequency to double precision.
            long double exact = static_cast<long double>(k) * p.sample_rate_hz / p.cycle_length;
            EXPECT_NEAR(static_cast<double>(values.frequency_hz / exact), 1.0, 3e-16);
            double nearest = static_cast<double>(exact);
            if (cycle_count_of(nearest, p.cycle_length, p.sample_rate_hz, p.round_frequencies) != k) {
                ++nearest_double_fails;
            }
        }
        // Under truncation the nearest double can fall just below the bin
        // (at 22050 Hz and L = 8191, for about half the bins); under
        // rounding it never does.
        if (p.round_frequencies) {
            EXPECT_EQ(nearest_double_fails, 0);
        } else if (p.cycle_length == 8191) {
            EXPECT_GT(nearest_double_fails, 1000);
        }
    }
}

// Written lists run through the built generator land on the set's bins.
TEST(ToneSetPlacement, GeneratorPlacesWrittenListsOnTheSameBins) {
    for (const PlacementSettings& p : placement_cases) {
        SCOPED_TRACE(format_text("rate %Lg, L %d, %s", p.sample_rate_hz, p.cycle_length,
                                 p.round_frequencies ? "round" : "truncate"));
        FilterSettings f;
        ToneSet thirds = place_tones(fractional_octave_tones(3, 20, 20000), p, f);
        expect_greedy_and_nearest(thirds);
        expect_generator_places(thirds, component_list_text(thirds, {}));

        // Every bin the generator accepts, written linear.
        ToneSet all = place_tones(bin_tones(parse_bin_list("1-" + std::to_string((p.cycle_length - 1) / 2)), p), p, f);
        ASSERT_EQ(all.kept_count(), static_cast<std::size_t>((p.cycle_length - 1) / 2));
        expect_generator_places(all, component_list_text(all, {"All bins", false}));
    }
}

// Under no filter a tone keeps the generator's bin for its frequency.
TEST(ToneSetPlacement, KeepsTheGeneratorsBin) {
    PlacementSettings p;
    ToneSet set = place_tones(log_spaced_tones(200, 1, 30000), p, {});
    for (const PlacedTone& t : set.tones) {
        EXPECT_EQ(t.generator_bin, cycle_count_of(t.nominal_hz, 8192, 48000, true));
        if (t.fate == ToneFate::kept) {
            EXPECT_EQ(t.placed_hz, static_cast<long double>(t.bin) * 48000.0L / 8192.0L);
        }
    }
    expect_greedy_and_nearest(set);
}

// 100, 101, 102 and 103 Hz fall in bins 17, 17, 17 and 18 (at 5.859375 Hz
// a bin, their positions are 17.07, 17.24, 17.41 and 17.58).
TEST(ToneSetPlacement, CollisionsMoveDropOrFail) {
    const std::vector<NominalTone> tones = {{103, 0}, {100, 0}, {102, 0}, {101, 0}};
    PlacementSettings p;
    FilterSettings f;

    ToneSet moved = place_tones(tones, p, f);
    // 101 above bin 17 goes up to 18; 102 finds 18 taken and goes to 16;
    // 103 below 18 tries 17 first, then 19.
    EXPECT_EQ(kept_bins(moved), (std::vector<std::int32_t>{17, 18, 16, 19}));
    EXPECT_EQ(moved.tones[1].reason, ToneReason::collision);
    EXPECT_EQ(moved.tones[1].collided_with, std::optional<std::size_t>{0});
    EXPECT_EQ(moved.tones[3].collided_with, std::optional<std::size_t>{1});
    expect_greedy_and_nearest(moved);
    expect_generator_places(moved, component_list_text(moved, {}));
    EXPECT_EQ(report_text(moved),
              "  100 Hz: bin 17, 99.609375 Hz\n"
              "  101 Hz: moved from bin 17 to bin 18, 105.46875 Hz: bin 17 taken by the tone at 100 Hz\n"
              "  102 Hz: moved from bin 17 to bin 16, 93.75 Hz: bin 17 taken by the tone at 100 Hz\n"
              "  103 Hz: moved from bin 18 to bin 19, 111.328125 Hz: bin 18 taken by the tone at 101 Hz\n"
              "4 tones asked for, 4 kept (3 moved), 0 dropped\n");

    f.on_collision = CollisionPolicy::drop;
    ToneSet dropped = place_tones(tones, p, f);
    EXPECT_EQ(kept_bins(dropped), (std::vector<std::int32_t>{17, 18}));
    EXPECT_EQ(dropped.tones[1].fate, ToneFate::dropped);
    EXPECT_EQ(dropped.tones[2].reason, ToneReason::collision);

    f.on_collision = CollisionPolicy::error;
    EXPECT_EQ(message_of([&] { place_tones(tones, p, f); }),
              "the tones at 100 Hz and 101 Hz both fall in bin 17 (99.609375 Hz)");

    // A given bin sits exactly on its position: a second tone there goes up.
    ToneSet twice = place_tones(bin_tones({5, 5, 6}, p), p, {});
    EXPECT_EQ(kept_bins(twice), (std::vector<std::int32_t>{5, 6, 7}));

    // Nowhere to go: L = 8 has bins 1 to 3 only.
    PlacementSettings tiny{48000, 8, true};
    ToneSet full = place_tones(bin_tones({1, 2, 3, 3}, tiny), tiny, {});
    EXPECT_EQ(full.tones[3].fate, ToneFate::dropped);
    EXPECT_EQ(full.tones[3].reason, ToneReason::no_admissible_bin);
    expect_greedy_and_nearest(full);
}

TEST(ToneSetPlacement, BeyondHalfTheRate) {
    PlacementSettings p;
    // 23 kHz is bin 3925; 24 kHz is bin 4096, half of L.
    ToneSet set = place_tones(linear_tones(1000, 22000, 25000), p, {});
    ASSERT_EQ(set.tones.size(), 4u);
    EXPECT_EQ(set.tones[1].fate, ToneFate::kept);
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(set.tones[i].fate, ToneFate::dropped);
        EXPECT_EQ(set.tones[i].reason, ToneReason::beyond_half_rate);
    }
    expect_generator_places(set, component_list_text(set, {}));

    // The highest bin of an odd L: 2 * 500 < 1001.
    PlacementSettings odd{48000, 1001, true};
    ToneSet top = place_tones(bin_tones({500, 501}, odd), odd, {});
    EXPECT_EQ(kept_bins(top), std::vector<std::int32_t>{500});
}

TEST(ToneSetPlacement, OddBins) {
    PlacementSettings p;
    FilterSettings f;
    f.odd_bins = true;
    // Bin 2 sits on its position, so it takes the upper neighbour; 1000 Hz
    // is bin 171 already; 1004 Hz is bin 171.35 -> 171, taken, so 173 or
    // 169: the nominal side is above.
    ToneSet set = place_tones({{bin_frequency_hz(2, p), 2}, {1000, 0}, {1004, 0}, {6000, 0}}, p, f);
    // 6000 Hz is bin 1024 exactly, so the upper neighbour comes first.
    EXPECT_EQ(kept_bins(set), (std::vector<std::int32_t>{3, 171, 173, 1025}));
    EXPECT_EQ(set.tones[0].reason, ToneReason::even_bin);
    EXPECT_EQ(set.tones[2].reason, ToneReason::collision);
    EXPECT_EQ(set.tones[3].reason, ToneReason::even_bin);

    // The low thirds are a bin or two apart: 20 Hz takes bin 3, 25 Hz bin 5
    // (its even bin 4's upper neighbour), 31.5 Hz finds 5 taken and moves to
    // 7, the first bin beyond its band's upper edge (35.5 Hz), and 40 Hz,
    // whose band reaches from 35.5 to 44.7 Hz (bins 7 only, and 6 and 8 for
    // the edges, both even), has nowhere to go: dropped, not moved up into
    // another band.
    ToneSet thirds = place_tones(fractional_octave_tones(3, 20, 20000), p, f);
    for (const PlacedTone& t : thirds.tones) {
        if (t.fate == ToneFate::dropped) {
            EXPECT_EQ(t.reason, ToneReason::no_admissible_bin) << t.nominal_hz;
        } else {
            EXPECT_EQ(t.bin % 2, 1);
        }
    }
    ASSERT_GE(thirds.tones.size(), 4u);
    EXPECT_EQ(thirds.tones[2].bin, 7);
    EXPECT_EQ(thirds.tones[3].fate, ToneFate::dropped);
    expect_greedy_and_nearest(thirds);
    expect_generator_places(thirds, component_list_text(thirds, {}));
}

// Every recipe with every placement option: a tone that moves stays in its
// band (or takes the first bin beyond an edge), and the rest of the
// greedy rule holds, as replayed from the definition.
TEST(ToneSetPlacement, EveryMoveStaysInItsBandWhateverTheOptions) {
    const PlacementSettings settings[] = {{48000, 8192, true}, {44100, 4096, false}};
    for (const PlacementSettings& p : settings) {
        const std::vector<std::pair<const char*, std::vector<NominalTone>>> recipes = {
            {"thirds", fractional_octave_tones(3, 20, 20000)},
            {"sixths", fractional_octave_tones(6, 100, 8000)},
            {"log-spaced", log_spaced_tones(40, 30, 15000)},
            {"linear", linear_tones(370, 100, 12000)},
            {"bins", bin_tones(parse_bin_list("2-40,41,41,41,100-120"), p)},
        };
        for (const auto& [name, tones] : recipes) {
            for (bool odd : {false, true}) {
                for (int order : {0, 3, 5}) {
                    for (CollisionPolicy collisions : {CollisionPolicy::move, CollisionPolicy::drop}) {
                        SCOPED_TRACE(format_text("%s, L %d, odd %d, order %d, collisions %d", name, p.cycle_length, odd,
                                                 order, static_cast<int>(collisions)));
                        FilterSettings f;
                        f.odd_bins = odd;
                        f.avoid_products_order = order;
                        f.on_collision = collisions;
                        const ToneSet set = place_tones(tones, p, f);
                        for (const PlacedTone& t : set.tones) {
                            if (t.fate == ToneFate::moved) {
                                EXPECT_TRUE(may_move_to(t, t.bin, p)) << t.nominal_hz;
                            }
                        }
                        expect_greedy_and_nearest(set);
                    }
                }
            }
        }
    }
}

TEST(ToneSetProducts, NoProductOfTheOrderLandsOnATone) {
    struct Case {
        const char* name;
        std::vector<NominalTone> tones;
        PlacementSettings placement;
        int order;
        bool odd;
    };
    PlacementSettings p;
    PlacementSettings short_truncated{44100, 1024, false};
    const std::vector<Case> cases = {
        {"thirds, order 3", fractional_octave_tones(3, 20, 20000), p, 3, false},
        {"thirds, order 5", fractional_octave_tones(3, 20, 20000), p, 5, false},
        {"bins 1-300, order 3", bin_tones(parse_bin_list("1-300"), p), p, 3, false},
        {"odd bins 1-300, order 5", bin_tones(parse_bin_list("1-300"), p), p, 5, true},
        {"log-spaced, order 4", log_spaced_tones(100, 20, 20000), p, 4, false},
        {"twelfths, order 3, truncated", fractional_octave_tones(12, 100, 10000), short_truncated, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FilterSettings f;
        f.avoid_products_order = c.order;
        f.odd_bins = c.odd;
        ToneSet set = place_tones(c.tones, c.placement, f);
        std::vector<std::int32_t> bins = kept_bins(set);
        EXPECT_GE(bins.size(), 10u);
        EXPECT_EQ(product_landing(bins, c.order, c.placement.cycle_length), "");
        expect_greedy_and_nearest(set);
        expect_generator_places(set, component_list_text(set, {}));
    }
}

// Worked by hand: 3 and 4 make 2*4 - 3 = 5 and 4 + 3 = 7 (order 3), so 5
// and 7 go: a tone of a bins list has its bin as its band, so it cannot
// move. At L = 64, 2*20 = 40 lies beyond half the rate and counts nowhere.
TEST(ToneSetProducts, ReportsTheProductThatRuledOut) {
    PlacementSettings p;
    FilterSettings f;
    f.avoid_products_order = 3;
    ToneSet set = place_tones(bin_tones({7, 5, 4, 3}, p), p, f);
    EXPECT_EQ(kept_bins(set), (std::vector<std::int32_t>{3, 4}));
    EXPECT_EQ(report_text(set),
              "  17.578125 Hz: bin 3, 17.578125 Hz\n"
              "  23.4375 Hz: bin 4, 23.4375 Hz\n"
              "  29.296875 Hz: dropped from bin 5: product 2*4 - 1*3 = 5 lands on a tone, and no admissible bin in "
              "its band\n"
              "  41.015625 Hz: dropped from bin 7: product 1*4 + 1*3 = 7 lands on a tone, and no admissible bin in "
              "its band\n"
              "4 tones asked for, 2 kept (0 moved), 2 dropped\n");

    // A tone of bin 5's frequency, free to move 8.5 bins either way: 3 and
    // 4 rule out 1, 2 and 5 to 12 (order 3), and 13 makes nothing that
    // lands on 3, 4 or 13. A tone of the bins list never moves.
    std::vector<NominalTone> tones = bin_tones({7, 4, 3}, p);
    const long double hz5 = bin_frequency_hz(5, p), reach = 8.5L * 48000 / 8192;
    tones.push_back({hz5, 0, hz5 - reach, hz5 + reach});
    ToneSet moved = place_tones(tones, p, f);
    expect_greedy_and_nearest(moved);
    EXPECT_EQ(kept_bins(moved), (std::vector<std::int32_t>{3, 4, 13}));
    EXPECT_EQ(moved.tones[2].reason, ToneReason::product);
    EXPECT_EQ(moved.tones[3].fate, ToneFate::dropped);
    // Up to bin 11 in the band, 12 the first beyond its edge: all ruled out.
    tones.back().band_high_hz = hz5 + 6.5L * 48000 / 8192;
    ToneSet stuck = place_tones(tones, p, f);
    EXPECT_EQ(stuck.tones[2].reason, ToneReason::no_admissible_bin);
    expect_greedy_and_nearest(stuck);

    PlacementSettings small{48000, 64, true};
    FilterSettings second;
    second.avoid_products_order = 2;
    EXPECT_EQ(kept_bins(place_tones(bin_tones({20, 24}, small), small, second)), (std::vector<std::int32_t>{20, 24}));
}

namespace {

// The amplitudes of a written list, in volts.
std::vector<long double> written_amplitudes_v(const std::string& list) {
    bool in_db = list.substr(0, list.find('\n')).find("dB") != std::string::npos;
    std::vector<long double> a;
    std::size_t start = list.find('\n') + 1;
    while (start < list.size()) {
        std::size_t end = list.find('\n', start);
        ComponentLine values;
        EXPECT_EQ(scan_component_line(list.substr(start, end - start).c_str(), &values), 3);
        a.push_back(in_db ? std::pow(10.0L, static_cast<long double>(values.amplitude) / 20) : values.amplitude);
        start = end + 1;
    }
    return a;
}

long double rms_of(const std::vector<long double>& amplitudes) {
    long double sum = 0;
    for (long double a : amplitudes) sum += a * a / 2;
    return std::sqrt(sum);
}

}  // namespace

TEST(ToneSetLevels, TotalRmsAndSlope) {
    PlacementSettings p;
    ToneSet set = place_tones(fractional_octave_tones(3, 20, 20000), p, {});
    ASSERT_EQ(set.kept_count(), 31u);

    // 31 equal tones sharing -10 dB: each 10^(-1/2) * sqrt(2/31) V.
    LevelSettings total;
    total.total_rms_db = -10;
    set_levels(set, total);
    std::vector<long double> a = written_amplitudes_v(component_list_text(set, {"Equal", false}));
    ASSERT_EQ(a.size(), 31u);
    for (long double v : a)
        EXPECT_NEAR(static_cast<double>(v / (std::pow(10.0L, -0.5L) * std::sqrt(2.0L / 31))), 1, 1e-15);
    EXPECT_NEAR(static_cast<double>(total_rms_v(set)), std::pow(10.0, -0.5), 1e-15);

    // -3 dB per octave from -20 dB at 1 kHz, by the placed frequencies.
    LevelSettings pink;
    pink.level_db = -20;
    pink.slope_db_per_octave = -3;
    set_levels(set, pink);
    for (const PlacedTone& t : set.tones) {
        long double hz = static_cast<long double>(t.bin) * 48000 / 8192;
        EXPECT_NEAR(static_cast<double>(t.level_db), static_cast<double>(-20 - 3 * std::log2(hz / 1000)), 1e-13);
    }

    // The same shape at a total of 0 dB: 1 V RMS, as the generator measures
    // the sum of the written dB list.
    pink.total_rms_db = 0;
    set_levels(set, pink);
    std::string list = component_list_text(set, {"Pink"});
    EXPECT_NEAR(static_cast<double>(rms_of(written_amplitudes_v(list))), 1.0, 1e-14);
    EXPECT_NEAR(static_cast<double>(set.tones[30].level_db - set.tones[0].level_db),
                static_cast<double>(-3 * std::log2(set.tones[30].placed_hz / set.tones[0].placed_hz)), 1e-13);
    TempDir dir;
    write_file(dir.file("pink.dat"), list);
    RunOutput run = run_binary({"pink.dat", "out"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string key = "1X Waveform RMS  Value (in input units) = ";
    std::size_t at = run.out.find(key);
    ASSERT_NE(at, std::string::npos) << run.out;
    EXPECT_NEAR(std::atof(run.out.c_str() + at + key.size()), 1.0, 5e-6);

    EXPECT_EQ(message_of([&] {
                  set_levels(set, {NAN, 0, 1000, {}});
              }),
              "levels and slopes must be finite numbers of dB");
    EXPECT_EQ(message_of([&] {
                  set_levels(set, {0, -3, 0, {}});
              }),
              "the slope's reference must be a positive number of Hz");
    ToneSet none = place_tones(linear_tones(1000, 30000, 31000), p, {});
    EXPECT_EQ(message_of([&] { set_levels(none, total); }), "there is no tone to share the total RMS level");
}

TEST(ToneSetWriting, ListTextAndTitleRules) {
    PlacementSettings p;
    ToneSet set = place_tones(bin_tones({1024, 171}, p), p, {});
    set_levels(set, {-6, 0, 1000, {}});
    for (PlacedTone& t : set.tones) t.phase_deg = 90;
    // 171 and 1024 bins of 48000 / 8192 Hz are 1001.953125 and 6000 Hz.
    EXPECT_EQ(component_list_text(set, {}), "Tone set (dB re 1 V)\n1001.953125, -6, 90\n6000, -6, 90\n");
    EXPECT_EQ(component_list_text(set, {"Levels in dB"}), "Levels in dB\n1001.953125, -6, 90\n6000, -6, 90\n");
    // Linear: 10^(-6/20) V, in digits that read back as that double.
    std::string linear = component_list_text(set, {"Linear", false});
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = linear.find('\n', at)) != std::string::npos; at = end + 1) {
        lines.push_back(linear.substr(at, end - at));
    }
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "Linear");
    for (const std::string& line : {lines[1], lines[2]}) {
        ComponentLine values;
        ASSERT_EQ(scan_component_line(line.c_str(), &values), 3) << line;
        EXPECT_EQ(values.amplitude, static_cast<double>(std::pow(10.0L, -0.3L))) << line;
        EXPECT_EQ(values.phase_deg, 90);
    }

    const std::vector<std::pair<ListFormat, const char*>> refused = {
        {{"Levels in dB", false},
         "the title contains \"dB\", which would make the generator read the linear "
         "amplitudes as dB"},
        {{"Two\nlines"}, "the title must be one line of printable text"},
        {{std::string(401, 'x')}, "the title is longer than 400 bytes"},
    };
    for (const auto& [format, message] : refused) {
        EXPECT_EQ(message_of([&] { component_list_text(set, format); }), message);
    }
    ToneSet none = place_tones(linear_tones(1000, 30000, 31000), p, {});
    EXPECT_EQ(message_of([&] { component_list_text(none, {}); }), "no tone is left to write");
}

TEST(ToneSetPlacement, RefusesBadSettings) {
    const std::vector<NominalTone> one = {{1000, 0}};
    FilterSettings order_one;
    order_one.avoid_products_order = 1;
    FilterSettings order_big;
    order_big.avoid_products_order = max_product_order + 1;
    const std::vector<std::pair<std::function<void()>, const char*>> bad = {
        {[&] {
             place_tones(one, {0, 8192, true}, {});
         },
         "the sample rate must be a positive number of Hz"},
        {[&] {
             place_tones(one, {INFINITY, 8192, true}, {});
         },
         "the sample rate must be a positive number of Hz"},
        {[&] {
             place_tones(one, {48000, 0, true}, {});
         },
         "the cycle length must be 1 to 1048576 samples"},
        {[&] {
             place_tones(one, {48000, 1048577, true}, {});
         },
         "the cycle length must be 1 to 1048576 samples"},
        {[&] { place_tones(one, {}, order_one); }, "the product order must be 2 to 32"},
        {[&] { place_tones(one, {}, order_big); }, "the product order must be 2 to 32"},
        {[&] {
             place_tones({{-5, 0}}, {}, {});
         },
         "a tone's frequency must be a positive number of Hz"},
        {[&] {
             place_tones({{NAN, 0}}, {}, {});
         },
         "a tone's frequency must be a positive number of Hz"},
    };
    for (const auto& [call, message] : bad) EXPECT_EQ(message_of(call), message);
}
