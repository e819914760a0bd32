/*
 * Turns a recipe or a bins list into nominal tones, gives each one its own bin (a whole number of
 * cycles per cycle length), sets levels and prints the result. The recipe functions and bin_tones
 * produce the nominal tones, and place_tones hands them to a Placer that settles them one at a
 * time in ascending frequency without revisiting an earlier choice. The Placer's per-bin tables
 * carry what earlier tones have taken or spoiled forward to later ones. set_levels works from the
 * placed frequencies, so it comes after placement and before component_list_text, which prints the
 * levels. Bad input at each stage ends in a ToneSetError.
 */
#include "design/tone_set.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "base/number_text.h"
#include "input/scan.h"
#include "synth/placement.h"

namespace multitone {

namespace {

// Being noreturn, this may end a function that returns a value, as it does in bin_frequency_text,
// with no dummy return after it.
[[noreturn]] void fail(const std::string& message) { throw ToneSetError(message); }

// The Placer sizes its tables from the cycle length and divides by the sample rate, so both are
// checked before one is built.
void check_placement(const PlacementSettings& p) {
    // NaN compares false with everything and would slip past the <= 0 test alone; isfinite catches
    // it and infinity.
    if (!std::isfinite(p.sample_rate_hz) || p.sample_rate_hz <= 0) {
        fail("the sample rate must be a positive number of Hz");
    }
    if (p.cycle_length < 1 || p.cycle_length > 8192) fail("the cycle length must be 1 to 8192 samples");
}

void check_range(long double from_hz, long double to_hz) {
    if (!std::isfinite(from_hz) || !std::isfinite(to_hz) || from_hz <= 0 || to_hz <= 0) {
        fail("the frequency range must be positive numbers of Hz");
    }
    if (from_hz > to_hz)
        fail("the frequency range runs backwards: from " + hz_text(static_cast<double>(from_hz)) + " to " +
             hz_text(static_cast<double>(to_hz)));
}

void check_count(long double count) {
    // Written as a negated <= so that a NaN count is refused as well; count > max would let it
    // through.
    if (!(count <= static_cast<long double>(max_recipe_tones))) {
        fail("the recipe gives more than " + std::to_string(max_recipe_tones) + " tones");
    }
}

// log10 of G = 10^(3/10).
constexpr long double log10_g = 0.3L;

// The band index, as a real, whose mid-band frequency is hz.
long double band_position(int n, long double hz) {
    // Inverse of fractional_octave_mid_band_hz. For thirds, 20 Hz gives 3 * log10(0.02) / 0.3 =
    // -16.99, just above band -17; for even N the mid-bands sit half a step off 1000 Hz, hence the
    // 0.5.
    long double x = static_cast<long double>(n) * std::log10(hz / 1000.0L) / log10_g;
    return n % 2 == 0 ? x - 0.5L : x;
}

// Highest admissible bin: the generator refuses (bin / L) * rate >= rate / 2,
// which holds exactly when 2 * bin >= L.
std::int32_t top_bin(std::int32_t cycle_length) { return (cycle_length - 1) / 2; }

// The greedy placement of place_tones, with its tables.
class Placer {
public:
    // The tables are indexed directly by bin, so they have top_ + 1 entries and entry 0 goes
    // unused. A cycle length of 8192 gives top_ = 4095; a length of 1 or 2 gives 0, and no bin at
    // all.
    Placer(const PlacementSettings& placement, const FilterSettings& filters)
        : p_(placement),
          f_(filters),
          top_(top_bin(placement.cycle_length)),
          occupant_(static_cast<std::size_t>(top_) + 1, no_tone),
          hit_(static_cast<std::size_t>(top_) + 1),
          blocked_(static_cast<std::size_t>(top_) + 1, false) {
        // With odd_bins only odd bins count as open: 2048 of them when top_ is 4095.
        for (std::int32_t b = 1; b <= top_; ++b) open_bins_ += parity_ok(b) ? 1 : 0;
    }

    ToneSet run(const std::vector<NominalTone>& nominal);

private:
    // Tone index 0 is a real tone, so an empty bin needs a marker outside the range of indexes.
    static constexpr std::size_t no_tone = std::numeric_limits<std::size_t>::max();

    enum class Trouble { none, taken, product };
    // holder has meaning only with Trouble::taken, and product only with Trouble::product.
    struct Status {
        Trouble trouble = Trouble::none;
        std::size_t holder = no_tone;
        Product product;
    };

    bool in_range(std::int64_t b) const { return b >= 1 && b <= top_; }
    bool parity_ok(std::int32_t b) const { return !f_.odd_bins || b % 2 != 0; }
    std::size_t at(std::int32_t b) const { return static_cast<std::size_t>(b); }

    // The tone bin a product of this value lands on, or 0.
    std::int32_t landing(std::int64_t value) const {
        // Folds a value back the way sampling does: first modulo the cycle length, then mirrored
        // about half of it. With length 8192, 5000 becomes 8192 - 5000 = 3192. Exactly half the
        // length, or a multiple of the length, falls outside 1..top_ and gives 0. Without this
        // option anything above top_ lands nowhere.
        if (f_.count_aliased_products) {
            std::int64_t length = p_.cycle_length;
            std::int64_t r = value % length;
            if (2 * r > length) r = length - r;
            value = r;
        }
        return in_range(value) ? static_cast<std::int32_t>(value) : 0;
    }

    // The candidate is not yet in occupant_ while it is being judged, so it is compared
    // separately.
    bool is_tone_bin(std::int32_t b, std::int32_t candidate) const {
        return b == candidate || occupant_[at(b)] != no_tone;
    }

    // Calls visit(product) for every product of the candidate with itself
    // and with each chosen tone that lands on a bin; stops when visit
    // returns true and returns that.
    template <typename Visit>
    bool for_each_product(std::int32_t c, Visit visit) const;

    Status status(std::int32_t b) const;
    void take(std::int32_t b, std::size_t tone);
    // Safe to repeat on the same bin: open_bins_ drops only the first time, and only for a bin the
    // constructor counted. Otherwise the count would reach 0 early and end the search in run too
    // soon.
    void block(std::int32_t b) {
        if (!blocked_[at(b)] && parity_ok(b)) --open_bins_;
        blocked_[at(b)] = true;
    }
    // Up to two bins, in the order to try them.
    struct Pair {
        std::int32_t bins[2] = {0, 0};
        std::size_t count = 0;
        const std::int32_t* begin() const { return bins; }
        const std::int32_t* end() const { return bins + count; }
    };
    Pair search_order(std::int32_t k, long double position, std::int32_t d) const;

    // Both settings are held by reference and must outlive the Placer; place_tones uses it within
    // a single expression.
    const PlacementSettings& p_;
    const FilterSettings& f_;
    std::int32_t top_;
    std::vector<std::size_t> occupant_;        // tone index by bin
    std::vector<std::optional<Product>> hit_;  // first product of chosen tones landing on the bin
    std::vector<bool> blocked_;                // found taken or hit; stays so as tones are added
    std::int32_t open_bins_ = 0;               // bins of the right parity not blocked
    std::vector<std::int32_t> chosen_;
};

// The cost grows with the number of chosen tones: order 32 gives 496 pairs (m, n) per chosen tone,
// each with a sum and a difference. Stopping at the first hit therefore matters to status, while
// take needs the full walk.
template <typename Visit>
bool Placer::for_each_product(std::int32_t c, Visit visit) const {
    const int order = f_.avoid_products_order;
    const std::int64_t c64 = c;
    // Starts at 2 because 1*c is the tone itself.
    for (int h = 2; h <= order; ++h) {
        std::int64_t v = h * c64;
        std::int32_t b = landing(v);
        if (b != 0 && visit(Product{h, c, 0, 0, false, v, b})) return true;
    }
    for (std::int32_t s : chosen_) {
        // Both m and n run from 1, so each pair of tones is covered in both roles from one call.
        // Order 3 gives (1,1), (1,2) and (2,1).
        for (int m = 1; m < order; ++m) {
            for (int n = 1; m + n <= order; ++n) {
                std::int64_t sum = m * c64 + n * static_cast<std::int64_t>(s);
                std::int32_t b = landing(sum);
                if (b != 0 && visit(Product{m, c, n, s, false, sum, b})) return true;
                std::int64_t diff = std::llabs(m * c64 - n * static_cast<std::int64_t>(s));
                // A zero difference is a constant offset, not a tone, and lands on no bin.
                b = diff == 0 ? 0 : landing(diff);
                if (b != 0 && visit(Product{m, c, n, s, true, diff, b})) return true;
            }
        }
    }
    return false;
}

// Judges bin b against the tones chosen so far without changing anything. A taken bin is reported
// ahead of any product, since run applies a different policy to each.
Placer::Status Placer::status(std::int32_t b) const {
    Status st;
    if (occupant_[at(b)] != no_tone) {
        st.trouble = Trouble::taken;
        st.holder = occupant_[at(b)];
        return st;
    }
    if (f_.avoid_products_order == 0) return st;
    // hit_ answers for products among the chosen tones. What remains is the products that b itself
    // would add.
    if (hit_[at(b)]) {
        st.trouble = Trouble::product;
        st.product = *hit_[at(b)];
        return st;
    }
    // Only products landing on a tone matter, and b counts as one. With order 4 and a tone on 200,
    // candidate 300 spoils itself: |1*300 - 3*200| = 300.
    for_each_product(b, [&](const Product& pr) {
        if (!is_tone_bin(pr.lands_on_bin, b)) return false;
        st.trouble = Trouble::product;
        st.product = pr;
        return true;
    });
    return st;
}

// The products are recorded before b joins chosen_; the other way round, b would also be paired
// with itself. Each pair of tones is thus walked once, when the later one is taken.
void Placer::take(std::int32_t b, std::size_t tone) {
    if (f_.avoid_products_order != 0) {
        for_each_product(b, [&](const Product& pr) {
            auto& slot = hit_[at(pr.lands_on_bin)];
            // Keeps the first product to land here, which is the one a later tone's report names.
            if (!slot) slot = pr;
            // Returning false keeps the walk going, so that every product of b is recorded.
            return false;
        });
    }
    occupant_[at(b)] = tone;
    block(b);
    chosen_.push_back(b);
}

// The two bins at distance d from k, the one on the nominal side first
// (the upper one when the nominal position is the bin itself).
Placer::Pair Placer::search_order(std::int32_t k, long double position, std::int32_t d) const {
    std::int64_t first = static_cast<std::int64_t>(k) + d;
    std::int64_t second = static_cast<std::int64_t>(k) - d;
    // For k = 171 and a nominal position of 170.67 the order is 170, 172; for 171 or above it is
    // 172, 170.
    if (position < static_cast<long double>(k)) std::swap(first, second);
    Pair pair;
    // Bins outside 1..top_ are left out, so the pair may hold two, one or no bins.
    for (std::int64_t b : {first, second}) {
        if (in_range(b)) pair.bins[pair.count++] = static_cast<std::int32_t>(b);
    }
    return pair;
}

ToneSet Placer::run(const std::vector<NominalTone>& nominal) {
    std::vector<std::size_t> order(nominal.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts indexes and leaves the caller's list untouched. Stability makes tones of equal
    // frequency compete in recipe order, so the earlier one gets the bin.
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return nominal[a].frequency_hz < nominal[b].frequency_hz; });

    ToneSet set;
    set.placement = p_;
    set.filters = f_;
    set.tones.reserve(nominal.size());
    const long double bins_per_hz = static_cast<long double>(p_.cycle_length) / p_.sample_rate_hz;

    for (std::size_t i : order) {
        const NominalTone& n = nominal[i];
        if (!std::isfinite(n.frequency_hz) || n.frequency_hz <= 0) {
            fail("a tone's frequency must be a positive number of Hz");
        }
        // Every path through the loop that does not throw pushes exactly one tone, so this is
        // where t will end up in set.tones. occupant_ and collided_with rely on that.
        const std::size_t index = set.tones.size();
        PlacedTone t;
        t.nominal_hz = n.frequency_hz;
        t.band_low_hz = n.band_low_hz;
        t.band_high_hz = n.band_high_hz;
        // A tone from a bins list brings its own bin; the others get theirs from the frequency.
        std::int32_t k = n.bin != 0
                             ? n.bin
                             : cycle_count_of(n.frequency_hz, p_.cycle_length, p_.sample_rate_hz, p_.round_frequencies);
        t.generator_bin = k;
        const long double position = n.frequency_hz * bins_per_hz;

        // Updates the Placer's tables at once, so it must run at most once per tone, and only for
        // a bin whose status is none.
        auto accept = [&](std::int32_t b, ToneFate fate, ToneReason reason) {
            t.bin = b;
            t.placed_hz = bin_frequency_hz(b, p_);
            t.fate = fate;
            t.reason = reason;
            take(b, index);
        };
        // Leaves bin and placed_hz at 0, and keeps any collided_with or product already noted for
        // the report.
        auto drop = [&](ToneReason reason) {
            t.fate = ToneFate::dropped;
            t.reason = reason;
        };

        // Must come before the tables are touched: they end at top_, and a larger k would index
        // past them.
        if (k > top_) {
            if (f_.beyond_half_rate == BeyondPolicy::error) {
                fail("the tone at " + hz_text(static_cast<double>(n.frequency_hz)) + " falls in bin " +
                     std::to_string(k) + " (" + hz_text(static_cast<double>(bin_frequency_hz(k, p_))) +
                     "), at or above half the rate");
            }
            drop(ToneReason::beyond_half_rate);
            set.tones.push_back(t);
            continue;
        }

        Pair natural;
        if (parity_ok(k)) {
            natural.bins[natural.count++] = k;
        } else {
            // Both neighbours of an even bin are odd, and k - 1 is in range for every even k from
            // 2 up to top_, so at least one bin is offered.
            natural = search_order(k, position, 1);
        }
        bool placed = false;
        Status first;
        for (std::size_t j = 0; j < natural.count; ++j) {
            Status st = status(natural.bins[j]);
            // With two natural bins the first one's trouble decides the policy and the reported
            // reason, even if the second fails differently.
            if (j == 0) first = st;
            if (st.trouble == Trouble::none) {
                bool same = natural.bins[j] == k;
                accept(natural.bins[j], same ? ToneFate::kept : ToneFate::moved,
                       same ? ToneReason::none : ToneReason::even_bin);
                placed = true;
                break;
            }
            // A bin in trouble stays in trouble: tones are not released, so occupied bins and
            // product hits only accumulate. That is why the search below may skip it for all later
            // tones.
            block(natural.bins[j]);
        }
        if (placed) {
            set.tones.push_back(t);
            continue;
        }

        bool move = false;
        ToneReason reason = ToneReason::collision;
        if (first.trouble == Trouble::taken) {
            reason = ToneReason::collision;
            t.collided_with = first.holder;
            if (f_.on_collision == CollisionPolicy::error) {
                const PlacedTone& holder = set.tones[first.holder];
                // first describes natural.bins[0], so that is the bin to name here, which under
                // odd_bins need not be k.
                fail("the tones at " + hz_text(static_cast<double>(holder.nominal_hz)) + " and " +
                     hz_text(static_cast<double>(n.frequency_hz)) + " both fall in bin " +
                     std::to_string(natural.bins[0]) + " (" +
                     hz_text(static_cast<double>(bin_frequency_hz(natural.bins[0], p_))) + ")");
            }
            move = f_.on_collision == CollisionPolicy::move;
        } else {
            reason = ToneReason::product;
            t.product = first.product;
            move = f_.on_product == ProductPolicy::move;
        }
        // A product move stays within the tone's band.
        const bool banded = reason == ToneReason::product && (n.band_low_hz != 0 || n.band_high_hz != 0);
        auto in_band = [&](std::int32_t b) {
            if (!banded) return true;
            long double hz = bin_frequency_hz(b, p_);
            return hz >= n.band_low_hz && hz <= n.band_high_hz;
        };
        if (move) {
            // Widens the distance until neither side has a bin that is in range and in the band.
            // With top_ = 4095, k = 171 and no band, the lower side ends at d = 170 and the upper
            // at d = 3924. The open_bins_ test ends the search early once every bin of the right
            // parity is blocked.
            for (std::int32_t d = 1;
                 !placed && open_bins_ > 0 && ((k - d >= 1 && in_band(k - d)) || (k + d <= top_ && in_band(k + d)));
                 ++d) {
                // Distances rise and each pair is in preference order, so the first admissible bin
                // is also the nearest.
                for (std::int32_t b : search_order(k, position, d)) {
                    // The blocked_ test spares a fresh walk over all products for bins already
                    // known to fail.
                    if (!parity_ok(b) || blocked_[at(b)] || !in_band(b)) continue;
                    if (status(b).trouble == Trouble::none) {
                        accept(b, ToneFate::moved, reason);
                        placed = true;
                        break;
                    }
                    block(b);
                }
            }
            if (!placed) drop(ToneReason::no_admissible_bin);
        } else {
            drop(reason);
        }
        set.tones.push_back(t);
    }
    return set;
}

// Needs the complete set, because collided_with is an index into set.tones. Returns an empty
// string for a tone with neither a collision nor a product.
std::string trouble_text(const PlacedTone& t, const ToneSet& set) {
    if (t.collided_with) {
        const PlacedTone& holder = set.tones[*t.collided_with];
        return "bin " + std::to_string(holder.bin) + " taken by the tone at " +
               hz_text(static_cast<double>(holder.nominal_hz));
    }
    if (t.product) return "product " + product_text(*t.product) + " lands on a tone";
    return "";
}

}  // namespace

// For N = 3, band -17 has exponent -51/30 = -1.7, which is 19.95 Hz. For odd N band 0 is centred
// on 1000 Hz; for even N 1000 Hz is an edge, so with N = 2 band 0 lies at 1188.5 Hz and band -1 at
// 841.4 Hz.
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
    // In thirds, 20 Hz to 20 kHz lies at -16.99 to 13.01, so first = floor(-16.49) = -17 and last
    // = ceil(12.51) = 13, which is 31 bands.
    long double last = std::ceil(band_position(bands_per_octave, to_hz) - 0.5L);
    // Happens when both bounds sit on the same band edge: at position 12.5, first is 13 and last
    // is 12.
    if (last < first) fail("no 1/" + std::to_string(bands_per_octave) + "-octave band lies in the range");
    check_count(last - first + 1);
    // Keeps the band indexes well inside int, so the cast in the loop below is defined.
    if (std::fabs(first) > 1e9L || std::fabs(last) > 1e9L) fail("the frequency range is too wide");
    // The edges lie half a band, a factor G^(1/(2N)), either side.
    const long double half_band = std::pow(10.0L, log10_g / (2.0L * static_cast<long double>(bands_per_octave)));
    std::vector<NominalTone> tones;
    for (long double x = first; x <= last; x += 1) {
        long double mid = fractional_octave_mid_band_hz(bands_per_octave, static_cast<int>(x));
        // The third-octave band at 1000 Hz has half_band = 10^0.05 = 1.122 and so runs from 891.3
        // to 1122 Hz.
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
    // The square root of the ratio between neighbours, so adjacent bands meet. Three tones from
    // 100 to 10000 Hz have ratio 10 and half step 3.162, which gives the middle tone 316.2 to 3162
    // Hz. A single tone has no step, and the 0 is not used.
    const long double half_step = count > 1 ? std::exp(span / (2.0L * static_cast<long double>(count - 1))) : 0;
    for (int i = 0; i < count; ++i) {
        // The end tones are taken directly from the bounds, because a trip through log and exp
        // could shift them by a rounding error.
        long double hz =
            i == 0 ? from_hz
            : i == count - 1
                ? to_hz
                : std::exp(log_from + span * static_cast<long double>(i) / static_cast<long double>(count - 1));
        if (count > 1) {
            tones.push_back({hz, 0, hz / half_step, hz * half_step});
        } else {
            tones.push_back({hz, 0, 0, 0});
        }
    }
    return tones;
}

std::vector<NominalTone> linear_tones(long double step_hz, long double from_hz, long double to_hz) {
    if (!std::isfinite(step_hz) || step_hz <= 0) fail("the step must be a positive number of Hz");
    check_range(from_hz, to_hz);
    // The small allowance keeps the last tone when the division comes out just under a whole
    // number, as it may for a step such as 0.1.
    long double steps = std::floor((to_hz - from_hz) / step_hz + 1e-9L);
    // Runs before the list is filled; a tiny step that makes the quotient infinite is refused here
    // too.
    check_count(steps + 1);
    std::vector<NominalTone> tones;
    for (long double i = 0; i <= steps; i += 1) {
        // Multiplying from the start each time keeps rounding errors from adding up over a long
        // list.
        long double hz = from_hz + i * step_hz;
        tones.push_back({hz, 0, hz - step_hz / 2, hz + step_hz / 2});
    }
    return tones;
}

std::vector<std::int32_t> parse_bin_list(std::string_view text) {
    std::size_t pos = 0;
    // Reads pos at the moment of failure, so code that has already moved on resets pos to the
    // start of the offending item before calling it.
    auto where = [&] { return "bins list, character " + std::to_string(pos + 1) + ": "; };
    auto skip_blanks = [&] {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
    };
    // Skips blanks on both sides of the number, so afterwards pos stands on a separator, on a
    // stray character or at the end.
    auto number = [&]() -> std::int32_t {
        skip_blanks();
        if (pos >= text.size() || text[pos] < '0' || text[pos] > '9') {
            fail(where() + (pos >= text.size() ? "expected a bin number at the end" : "expected a bin number"));
        }
        std::size_t start = pos;
        std::int64_t v = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            v = v * 10 + (text[pos] - '0');
            // Tested after every digit, so v is at most ten times the 32-bit limit plus 9 and
            // cannot overflow 64 bits however long the digits run.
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
        // Counted before expanding, so a list such as 1-2000000000 is refused without filling
        // memory.
        if (bins.size() + static_cast<std::size_t>(hi - lo) + 1 > max_recipe_tones) {
            pos = start;
            fail(where() + "the list gives more than " + std::to_string(max_recipe_tones) + " bins");
        }
        // The 64-bit counter lets the loop end when hi is the largest 32-bit value. Repeated bins
        // are kept, and meet as collisions in place_tones.
        for (std::int64_t b = lo; b <= hi; ++b) bins.push_back(static_cast<std::int32_t>(b));
        if (pos == text.size()) break;
        // After a range a second dash is not accepted, so the message offers only the comma. A
        // trailing comma goes round again and fails in number().
        if (text[pos] != ',') fail(where() + (range ? "expected ','" : "expected ',' or '-'"));
        ++pos;
    }
    return bins;
}

long double bin_frequency_hz(std::int32_t bin, const PlacementSettings& placement) {
    // The cast comes before the division, since integer division would give 0 for every bin below
    // the cycle length. Bin 171 of 8192 at 48000 Hz is 1001.953125 Hz.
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
        // Carrying the bin itself makes the Placer use it directly instead of deriving it again
        // from the frequency.
        tones.push_back({hz, b, hz, hz});
    }
    return tones;
}

// A harmonic has n = 0 and prints without a second term. A folded product shows both values: with
// length 8192, "5*1000 = 5000 (aliased to bin 3192)".
std::string product_text(const Product& p) {
    std::string text = std::to_string(p.m) + "*" + std::to_string(p.bin_a);
    if (p.n != 0) text += (p.difference ? " - " : " + ") + std::to_string(p.n) + "*" + std::to_string(p.bin_b);
    text += " = " + std::to_string(p.value);
    if (p.value != p.lands_on_bin) text += " (aliased to bin " + std::to_string(p.lands_on_bin) + ")";
    return text;
}

const char* fate_name(ToneFate fate) {
    switch (fate) {
        case ToneFate::kept:
            return "kept";
        case ToneFate::moved:
            return "moved";
        case ToneFate::dropped:
            return "dropped";
    }
    return "?";
}

const char* reason_name(ToneReason reason) {
    switch (reason) {
        case ToneReason::none:
            return "none";
        case ToneReason::even_bin:
            return "even_bin";
        case ToneReason::collision:
            return "collision";
        case ToneReason::product:
            return "product";
        case ToneReason::beyond_half_rate:
            return "beyond_half_rate";
        case ToneReason::no_admissible_bin:
            return "no_admissible_bin";
    }
    return "?";
}

std::size_t ToneSet::kept_count() const {
    return static_cast<std::size_t>(
        std::count_if(tones.begin(), tones.end(), [](const PlacedTone& t) { return t.fate != ToneFate::dropped; }));
}

ToneSet place_tones(const std::vector<NominalTone>& nominal, const PlacementSettings& placement,
                    const FilterSettings& filters) {
    check_placement(placement);
    const int order = filters.avoid_products_order;
    // An order of 1 is refused because the lowest products, 2*a and a +- b, already have order 2;
    // 0 turns the filter off.
    if (order != 0 && (order < 2 || order > max_product_order)) {
        fail("the product order must be 2 to " + std::to_string(max_product_order));
    }
    return Placer(placement, filters).run(nominal);
}

void set_levels(ToneSet& set, const LevelSettings& levels) {
    if (!std::isfinite(levels.level_db) || !std::isfinite(levels.slope_db_per_octave)) {
        fail("levels and slopes must be finite numbers of dB");
    }
    if (!std::isfinite(levels.reference_hz) || levels.reference_hz <= 0) {
        fail("the slope's reference must be a positive number of Hz");
    }
    long double offset_db = levels.level_db;
    // The level relative to the reference: with slope -3 and reference 1000 Hz, a tone at 4000 Hz
    // is two octaves up and gets -6 dB.
    auto shape_db = [&](const PlacedTone& t) {
        return levels.slope_db_per_octave * std::log2(t.placed_hz / levels.reference_hz);
    };
    if (levels.total_rms_db) {
        if (!std::isfinite(*levels.total_rms_db)) fail("the total RMS level must be a finite number of dB");
        // With no kept tone the power sum would be 0 and its logarithm minus infinity.
        if (set.kept_count() == 0) fail("there is no tone to share the total RMS level");
        // sum a_i^2 / 2 at offset 0, with a_i = 10^(shape_i / 20).
        long double power = 0;
        for (const PlacedTone& t : set.tones) {
            if (t.fate != ToneFate::dropped) power += std::pow(10.0L, shape_db(t) / 10.0L) / 2.0L;
        }
        // Two tones of flat shape give power 1/2 + 1/2 = 1, so a total of -10 dB puts each at -10
        // dB; a single tone has power 1/2 and ends 3.01 dB above the total.
        offset_db = *levels.total_rms_db - 10.0L * std::log10(power);
    }
    for (PlacedTone& t : set.tones) {
        // Dropped tones have placed_hz = 0, whose logarithm is not finite, so they skip shape_db.
        t.level_db = t.fate == ToneFate::dropped ? 0 : offset_db + shape_db(t);
    }
}

// Powers of tones on distinct bins simply add, each being half the squared peak amplitude. A set
// with no kept tone gives 0.
long double total_rms_v(const ToneSet& set) {
    long double power = 0;
    for (const PlacedTone& t : set.tones) {
        if (t.fate != ToneFate::dropped) power += std::pow(10.0L, t.level_db / 10.0L) / 2.0L;
    }
    return std::sqrt(power);
}

// Finds the text by trial: each candidate is formatted, read back with scan_component_line and
// placed with cycle_count_of, and is returned only if it comes back to the same bin. Under
// truncation, a double just below the exact frequency would fall into the bin beneath.
std::string bin_frequency_text(std::int32_t bin, const PlacementSettings& placement) {
    check_placement(placement);
    double hz = static_cast<double>(bin_frequency_hz(bin, placement));
    // One step above the nearest double is always enough under truncation;
    // the bound only keeps a broken invariant from looping.
    for (int step = 0; step < 64; ++step) {
        std::string text = shortest_text(hz);
        ComponentLine values;
        // The dummy second value turns the number into a component line, so the probe passes
        // through the list scanner.
        std::string line = text + ", 0";
        if (scan_component_line(line.c_str(), &values) == 2 &&
            cycle_count_of(values.frequency_hz, placement.cycle_length, placement.sample_rate_hz,
                           placement.round_frequencies) == bin) {
            return text;
        }
        hz = std::nextafter(hz, std::numeric_limits<double>::infinity());
    }
    fail("no decimal frequency places in bin " + std::to_string(bin));
}

std::string component_list_text(const ToneSet& set, const ListFormat& format) {
    std::string title = format.title.empty() ? "Tone set" : format.title;
    // The limit applies to the title as given; the dB suffix is added afterwards.
    if (title.size() > 400) fail("the title is longer than 400 bytes");
    for (char c : title) {
        // The cast keeps bytes from 0x80 up, as in UTF-8 text, from looking negative where char is
        // signed and being refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail("the title must be one line of printable text");
    }
    bool says_db = title.find("dB") != std::string::npos;
    if (format.amplitudes_in_db && !says_db) title += " (dB re 1 V)";
    if (!format.amplitudes_in_db && says_db) {
        fail("the title contains \"dB\", which would make the generator read the linear amplitudes as dB");
    }

    std::vector<const PlacedTone*> kept;
    for (const PlacedTone& t : set.tones) {
        if (t.fate != ToneFate::dropped) kept.push_back(&t);
    }
    if (kept.empty()) fail("no tone is left to write");
    // The set is in nominal order, and moves can leave bins out of order. Sorting pointers leaves
    // the set, and the indexes held in collided_with, undisturbed.
    std::sort(kept.begin(), kept.end(), [](const PlacedTone* a, const PlacedTone* b) { return a->bin < b->bin; });

    std::string text = title + "\n";
    for (const PlacedTone* t : kept) {
        // The linear form turns 0 dB into 1 V and -20 dB into 0.1 V.
        double amplitude = format.amplitudes_in_db ? static_cast<double>(t->level_db)
                                                   : static_cast<double>(std::pow(10.0L, t->level_db / 20.0L));
        double phase = static_cast<double>(t->phase_deg);
        // Tested after narrowing, because a finite long double can become infinite as a double.
        if (!std::isfinite(amplitude) || !std::isfinite(phase)) {
            fail("the tone at " + hz_text(static_cast<double>(t->placed_hz)) +
                 " has an amplitude or phase out of range");
        }
        text += bin_frequency_text(t->bin, set.placement) + ", " + shortest_text(amplitude) + ", " +
                shortest_text(phase) + "\n";
    }
    return text;
}

std::string report_text(const ToneSet& set) {
    std::string text;
    std::size_t moved = 0, dropped = 0;
    for (const PlacedTone& t : set.tones) {
        text += "  " + hz_text(static_cast<double>(t.nominal_hz)) + ": ";
        switch (t.fate) {
            case ToneFate::kept:
                text += "bin " + std::to_string(t.bin) + ", " + hz_text(static_cast<double>(t.placed_hz));
                break;
            case ToneFate::moved:
                ++moved;
                text += "moved from bin " + std::to_string(t.generator_bin) + " to bin " + std::to_string(t.bin) +
                        ", " + hz_text(static_cast<double>(t.placed_hz)) + ": ";
                text += t.reason == ToneReason::even_bin ? std::string("even bin") : trouble_text(t, set);
                break;
            case ToneFate::dropped:
                ++dropped;
                text += "dropped from bin " + std::to_string(t.generator_bin) + ": ";
                // Such a tone has neither a collision nor a product to describe, so trouble_text
                // would give nothing.
                if (t.reason == ToneReason::beyond_half_rate) {
                    text += "at or above half the rate";
                } else {
                    text += trouble_text(t, set);
                    if (t.reason == ToneReason::no_admissible_bin) {
                        text += t.product ? ", and no admissible bin in its band" : ", and no admissible bin";
                    }
                }
                break;
        }
        text += "\n";
    }
    // The kept count includes the moved tones, so kept and dropped add up to the number asked for.
    text += std::to_string(set.tones.size()) + " tones asked for, " + std::to_string(set.kept_count()) + " kept (" +
            std::to_string(moved) + " moved), " + std::to_string(dropped) + " dropped\n";
    return text;
}

}  // namespace multitone
