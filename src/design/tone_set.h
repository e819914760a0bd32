// Designing a tone set: nominal frequencies from a recipe, placed on the
// generator's bins with its own rule, filtered and levelled, and written as
// a component list that the generator reads back onto the same bins.
//
// Frequencies are in Hz, bins are cycle counts in the cycle length L,
// levels in dB re 1 V, amplitudes in volts (peak), phases in degrees.
// Every call that can fail on its input throws ToneSetError with a message
// that names what is wrong; nothing here writes to a file or a console.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_error.h"

namespace multitone {

// A recipe or list that cannot give a tone set.
class ToneSetError : public Error {
public:
    explicit ToneSetError(const std::string& message) : Error(ErrorKind::invalid_argument, message) {}
};

// The generator's placement settings (its /R, /L and /T). sample_rate_hz is
// finite and positive, cycle_length 1..2^20 (max_render_length: the
// generator's periods end at 8192, mtkit render's go on).
struct PlacementSettings {
    long double sample_rate_hz = 48000;
    std::int32_t cycle_length = 8192;
    bool round_frequencies = true;  // false: truncate, as /T
};

// A tone the recipe asks for. bin is 0 when the tone is placed from its
// frequency; a bins list gives the bin itself, and frequency_hz is then
// that bin's frequency. The band is where the tone may move (place_tones):
// the frequencies nearer this tone than its neighbours in the recipe, or
// the band's own edges. Both 0: no limit.
struct NominalTone {
    long double frequency_hz = 0;
    std::int32_t bin = 0;
    long double band_low_hz = 0;
    long double band_high_hz = 0;
};

// The recipes. Each returns the tones in ascending frequency and throws
// ToneSetError for a range that is empty, not finite, not positive or
// reversed, or that would give more than max_recipe_tones tones.
inline constexpr std::size_t max_recipe_tones = std::size_t{1} << 20;

// The exact mid-band frequency of band x of the 1/N-octave set, base 10
// (G = 10^(3/10)): 1000 * G^(x/N) for odd N, 1000 * G^((2x+1)/(2N)) for
// even N. bands_per_octave (N) is 1..10000.
long double fractional_octave_mid_band_hz(int bands_per_octave, int band_index);

// The 1/N-octave bands from from_hz to to_hz, each with its band edges as
// its band. The bounds are read as
// nominal frequencies: a band is included when it overlaps [from_hz,
// to_hz], that is when its upper edge (mid-band * G^(1/(2N))) is above
// from_hz and its lower edge (mid-band / G^(1/(2N))) below to_hz. So 20 Hz
// to 20 kHz in thirds gives the 31 bands whose exact mid-bands are 19.95 Hz
// to 19953 Hz. A bound exactly on a band edge belongs to the band inside
// the range.
std::vector<NominalTone> fractional_octave_tones(int bands_per_octave, long double from_hz, long double to_hz);

// count tones, geometrically spaced from from_hz to to_hz inclusive (one
// tone, count 1, is from_hz, with no band); the band of each reaches half a
// step (geometrically) either way.
std::vector<NominalTone> log_spaced_tones(int count, long double from_hz, long double to_hz);

// from_hz, from_hz + step_hz, ... up to to_hz; to_hz itself is included
// when it lies within 1e-9 steps of the grid. Bands reach half a step
// either way.
std::vector<NominalTone> linear_tones(long double step_hz, long double from_hz, long double to_hz);

// A bins list: bin numbers and ranges joined by commas, as "1-100,200";
// blanks may stand around numbers, commas and dashes. Bins start at 1. The
// bins come back in the order written, ranges expanded. A malformed list
// throws ToneSetError naming the character position (1-based) and what was
// expected there.
std::vector<std::int32_t> parse_bin_list(std::string_view text);

// The tones of a bins list, each on its own bin, at that bin's frequency;
// its band is that frequency alone, so it moves at most to a neighbouring
// bin.
std::vector<NominalTone> bin_tones(const std::vector<std::int32_t>& bins, const PlacementSettings& placement);

// The bin's frequency exactly as the generator lists it:
// (bin / L) * sample rate in long double.
long double bin_frequency_hz(std::int32_t bin, const PlacementSettings& placement);

// What happens to a tone whose bin is already taken.
enum class CollisionPolicy { move, drop, error };

struct FilterSettings {
    // Only odd bins, so that even-order products fall between the tones.
    bool odd_bins = false;
    // 0: off; 2..max_product_order: no product of two tones, of order up to
    // this, lands on a tone's bin (see place_tones).
    int avoid_products_order = 0;
    CollisionPolicy on_collision = CollisionPolicy::move;
};
inline constexpr int max_product_order = 32;

// An intermodulation product m*bin_a + n*bin_b (difference: m*bin_a -
// n*bin_b, taken in magnitude). A harmonic m*bin_a has n = 0. Its order is
// m + n. Products at or beyond half the rate are taken to be filtered out
// and land nowhere.
struct Product {
    int m = 0;
    std::int32_t bin_a = 0;
    int n = 0;
    std::int32_t bin_b = 0;
    bool difference = false;
    std::int64_t value = 0;  // |m*bin_a +- n*bin_b|, the bin it lands on
};
// "2*171 - 1*300 = 42".
std::string product_text(const Product& p);

enum class ToneFate { kept, moved, dropped };
enum class ToneReason {
    none,               // kept on the generator's bin
    even_bin,           // moved to an odd neighbour (odd_bins)
    collision,          // its bin was taken by an earlier tone
    product,            // a product would land on a tone's bin
    beyond_half_rate,   // the generator's bin is at or above half the rate
    no_admissible_bin,  // had to move, but found no admissible bin (for a
                        // product: none within its band)
};
const char* fate_name(ToneFate fate);        // "kept", "moved", "dropped"
const char* reason_name(ToneReason reason);  // "none", "even_bin", ...

struct PlacedTone {
    long double nominal_hz = 0;
    std::int32_t generator_bin = 0;  // where the generator puts nominal_hz
    std::int32_t bin = 0;            // where it ends; 0 when dropped
    long double placed_hz = 0;       // bin_frequency_hz(bin); 0 when dropped
    ToneFate fate = ToneFate::kept;
    ToneReason reason = ToneReason::none;
    long double band_low_hz = 0;  // as given in the NominalTone
    long double band_high_hz = 0;
    // collision (also no_admissible_bin after one): the tone (index into
    // ToneSet::tones) that held the bin.
    std::optional<std::size_t> collided_with;
    // product (also no_admissible_bin after one): the product that ruled
    // the bin out.
    std::optional<Product> product;
    long double level_db = 0;   // set by set_levels
    long double phase_deg = 0;  // written as given
};

struct ToneSet {
    PlacementSettings placement;
    FilterSettings filters;
    // Every tone asked for, kept or not, in the order they were chosen:
    // ascending nominal frequency (ties in the recipe's order).
    std::vector<PlacedTone> tones;

    std::size_t kept_count() const;  // tones not dropped
};

// Places the tones. Each tone first gets the generator's bin (cycle_count_of
// of its frequency, or its given bin). A bin b is admissible when 1 <= b,
// 2b < L (the generator refuses the rest), it is odd (odd_bins), no earlier
// tone holds it, and (avoid_products_order K) no product of the chosen
// tones lands on it and none of its own products with them lands on a
// chosen bin or on b. The products counted are the harmonics h*b
// (2 <= h <= K) of every tone and the two-tone products |m*a +- n*b| with
// m, n >= 1 and m + n <= K, for every pair of tones; a product lands on a
// bin when it equals it. Products of three or more tones are not counted.
//
// Tones are taken greedily in frequency order. A tone keeps the generator's
// bin when admissible. Otherwise it moves, and only within its band: to a
// bin whose frequency lies in the band (edges included) or to the first bin
// beyond either edge (so that a band narrower than the bins' spacing still
// offers the bins either side of it); a tone without a band may take any
// bin. With odd_bins an even bin k offers k - 1 and k + 1 instead, where
// the band allows, in tie order (below). When no natural bin is
// admissible, the first natural bin's trouble decides: a taken bin follows
// on_collision, a product hit moves the tone. A move takes the admissible
// bin of the band nearest the generator's bin. Of two bins at the same
// distance it takes the one on the side of the nominal frequency (f * L /
// rate against the bin), the upper one when that is exactly the bin. A tone
// that finds no bin is dropped (no_admissible_bin), as is a tone whose bin
// is at or above half the rate (beyond_half_rate). Throws ToneSetError for settings out of range, a
// nominal frequency not finite and positive, or a collision under
// CollisionPolicy::error.
ToneSet place_tones(const std::vector<NominalTone>& nominal, const PlacementSettings& placement,
                    const FilterSettings& filters);

// Levels of the kept tones: level_db at reference_hz, plus
// slope_db_per_octave * log2(placed_hz / reference_hz) (-3 for pink). With
// total_rms_db the levels keep that shape but are offset so that the RMS
// of the sum, sqrt(sum a_i^2 / 2) over the distinct bins, is total_rms_db
// re 1 V; level_db is then unused. Values are finite, reference_hz > 0.
struct LevelSettings {
    long double level_db = 0;
    long double slope_db_per_octave = 0;
    long double reference_hz = 1000;
    std::optional<long double> total_rms_db;
};
void set_levels(ToneSet& set, const LevelSettings& levels);

// The RMS in volts of the sum of the kept tones at their levels.
long double total_rms_v(const ToneSet& set);

// The component list of the kept tones in bin order: the title line, then
// "frequency, amplitude, phase" per tone, LF line ends. With
// amplitudes_in_db the amplitudes are the levels in dB and the title must
// contain "dB" (the generator's switch; " (dB re 1 V)" is appended when it
// does not); otherwise they are linear, 10^(level/20) V, and a title that
// contains "dB" is refused. The title is one line of at most 400 bytes
// without control characters. Numbers are written in the C locale, with
// the shortest digits that give back the same double.
struct ListFormat {
    std::string title = "Tone set";
    bool amplitudes_in_db = true;
};
std::string component_list_text(const ToneSet& set, const ListFormat& format);

// The text written for a bin's frequency: the shortest decimal of the
// double nearest bin_frequency_hz that the generator's scanner and
// cycle_count_of place in that bin (under truncation the first double
// above it that does).
std::string bin_frequency_text(std::int32_t bin, const PlacementSettings& placement);

// A readable report: one line per tone (nominal and placed frequency, bin,
// what happened and why), then the counts.
std::string report_text(const ToneSet& set);

}  // namespace multitone
