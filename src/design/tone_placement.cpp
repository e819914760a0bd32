// Tone sets: placing the recipe's tones on the generator's bins, greedily,
// with odd bins, collisions and products kept off the tones; then their
// levels.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

#include "base/number_text.h"
#include "design/tone_set.h"
#include "design/tone_set_internal.h"
#include "synth/placement.h"

namespace multitone {

using tone_set_detail::check_placement;
using tone_set_detail::fail;

namespace {

// Highest admissible bin: the generator refuses (bin / L) * rate >= rate / 2,
// which holds exactly when 2 * bin >= L.
std::int32_t top_bin(std::int32_t cycle_length) { return (cycle_length - 1) / 2; }

// The greedy placement of place_tones, with its tables.
class Placer {
public:
    // The tables are indexed directly by bin, 0 to top_, so slot 0 exists although in_range never
    // admits it. They are sized from top_, which must therefore stay declared before them. The
    // settings are held by reference and must outlive the Placer.
    Placer(const PlacementSettings& placement, const FilterSettings& filters)
        : p_(placement),
          f_(filters),
          top_(top_bin(placement.cycle_length)),
          occupant_(static_cast<std::size_t>(top_) + 1, no_tone),
          hit_(static_cast<std::size_t>(top_) + 1),
          blocked_(static_cast<std::size_t>(top_) + 1, false) {
        // With a cycle length of 16, top_ is 7; odd bins alone leave 1, 3, 5 and 7, so the count
        // starts at 4.
        for (std::int32_t b = 1; b <= top_; ++b) open_bins_ += parity_ok(b) ? 1 : 0;
    }

    ToneSet run(const std::vector<NominalTone>& nominal);

private:
    static constexpr std::size_t no_tone = std::numeric_limits<std::size_t>::max();

    enum class Trouble { none, taken, product };
    // The holder, an index into set.tones, is set only for taken, and the product only for
    // product.
    struct Status {
        Trouble trouble = Trouble::none;
        std::size_t holder = no_tone;
        Product product;
    };

    // Takes 64 bits so that multiples and sums of bins can be tested before they are narrowed.
    bool in_range(std::int64_t b) const { return b >= 1 && b <= top_; }
    bool parity_ok(std::int32_t b) const { return !f_.odd_bins || b % 2 != 0; }
    std::size_t at(std::int32_t b) const { return static_cast<std::size_t>(b); }

    // The tone bin a product of this value lands on, or 0.
    std::int32_t landing(std::int64_t value) const { return in_range(value) ? static_cast<std::int32_t>(value) : 0; }

    // The candidate counts as a tone although it is not yet in the table, because its own products
    // can fall back on it: with a tone at bin 2 and a candidate at 3, |1*3 - 3*2| = 3.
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
    // Counts a bin out of open_bins_ once, however often it is blocked, and only if its parity was
    // counted in at the start. A block never needs lifting: chosen tones are only added, so a bin
    // found taken or hit can't become free again.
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
    // The bins a move of the tone may take, low .. high.
    struct BinRange {
        // The defaults describe an empty range, with low above high.
        std::int32_t low = 1, high = 0;
    };
    BinRange move_range(const NominalTone& n) const;

    const PlacementSettings& p_;
    const FilterSettings& f_;
    std::int32_t top_;
    std::vector<std::size_t> occupant_;        // tone index by bin
    std::vector<std::optional<Product>> hit_;  // first product of chosen tones landing on the bin
    std::vector<bool> blocked_;                // found taken or hit; stays so as tones are added
    std::int32_t open_bins_ = 0;               // bins of the right parity not blocked
    // The bins of the accepted tones, in order of acceptance; for_each_product pairs the candidate
    // with each of them.
    std::vector<std::int32_t> chosen_;
};

// Visits the candidate's harmonics first, then the sums and differences with each chosen tone
// whose coefficients total at most the order. For c = 5, a chosen tone at 3 and order 3, the
// values are 10 and 15, then 8 and 2, 11 and 1, 13 and 7; those outside 1 to top_ are skipped.
// Products among the chosen tones alone are not repeated here, as take() has already entered them
// in hit_. The work grows with the number of chosen tones times the square of the order.
template <typename Visit>
bool Placer::for_each_product(std::int32_t c, Visit visit) const {
    const int order = f_.avoid_products_order;
    const std::int64_t c64 = c;
    for (int h = 2; h <= order; ++h) {
        std::int64_t v = h * c64;
        std::int32_t b = landing(v);
        if (b != 0 && visit(Product{h, c, 0, 0, false, b})) return true;
    }
    for (std::int32_t s : chosen_) {
        for (int m = 1; m < order; ++m) {
            for (int n = 1; m + n <= order; ++n) {
                std::int64_t sum = m * c64 + n * static_cast<std::int64_t>(s);
                std::int32_t b = landing(sum);
                if (b != 0 && visit(Product{m, c, n, s, false, b})) return true;
                std::int64_t diff = std::llabs(m * c64 - n * static_cast<std::int64_t>(s));
                // Equal terms, such as 2*3 and 1*6, cancel to bin 0, where no tone can sit.
                b = diff == 0 ? 0 : landing(diff);
                if (b != 0 && visit(Product{m, c, n, s, true, b})) return true;
            }
        }
    }
    return false;
}

// Tests a bin without changing any table, the cheap lookups first: is it occupied, does a product
// of the chosen tones land on it, and would a tone placed here send a product onto a chosen tone
// or onto itself? The last test needs the full walk over products. Callers block the bin
// themselves when trouble is found.
Placer::Status Placer::status(std::int32_t b) const {
    Status st;
    if (occupant_[at(b)] != no_tone) {
        st.trouble = Trouble::taken;
        st.holder = occupant_[at(b)];
        return st;
    }
    if (f_.avoid_products_order == 0) return st;
    if (hit_[at(b)]) {
        st.trouble = Trouble::product;
        st.product = *hit_[at(b)];
        return st;
    }
    for_each_product(b, [&](const Product& pr) {
        // Returning false carries on to the next product; the first one that lands on a tone ends
        // the walk and is the one reported.
        if (!is_tone_bin(static_cast<std::int32_t>(pr.value), b)) return false;
        st.trouble = Trouble::product;
        st.product = pr;
        return true;
    });
    return st;
}

// Enters an accepted tone in the tables. Its products must be recorded before it joins chosen_, or
// it would be paired with itself as though it were two tones. Each pair of tones is thus covered
// once, when the later one is taken.
void Placer::take(std::int32_t b, std::size_t tone) {
    if (f_.avoid_products_order != 0) {
        for_each_product(b, [&](const Product& pr) {
            auto& slot = hit_[at(static_cast<std::int32_t>(pr.value))];
            // The first product to reach a bin is kept, so a report names the earliest cause.
            if (!slot) slot = pr;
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
    // For k = 10 and d = 1, a nominal position of 10.3 gives 11 then 9, and 9.7 gives 9 then 11.
    if (position < static_cast<long double>(k)) std::swap(first, second);
    Pair pair;
    for (std::int64_t b : {first, second}) {
        if (in_range(b)) pair.bins[pair.count++] = static_cast<std::int32_t>(b);
    }
    return pair;
}

// Those whose frequency lies in the tone's band (edges included), and the
// first bin beyond either edge, so that a band narrower than the bins'
// spacing still offers the bins either side of it; every bin when the tone
// has no band.
Placer::BinRange Placer::move_range(const NominalTone& n) const {
    if (n.band_low_hz == 0 && n.band_high_hz == 0) return {1, top_};
    const long double bins_per_hz = static_cast<long double>(p_.cycle_length) / p_.sample_rate_hz;
    auto clamped = [&](long double b) {
        // Clamping comes before the cast because converting a real beyond the integer's range is
        // undefined. It also starts the correcting loops below close to the valid bins, even when
        // the band's edge lies far above half the rate.
        return static_cast<std::int32_t>(std::clamp(b, 0.0L, static_cast<long double>(top_) + 2));
    };
    // Estimates from the band's edges, then made exact against the bins'
    // frequencies as placed_hz gives them.
    std::int32_t first_in = clamped(std::ceil(n.band_low_hz * bins_per_hz));
    while (first_in > 0 && bin_frequency_hz(first_in - 1, p_) >= n.band_low_hz) --first_in;
    while (bin_frequency_hz(first_in, p_) < n.band_low_hz) ++first_in;
    std::int32_t last_in = clamped(std::floor(n.band_high_hz * bins_per_hz));
    while (bin_frequency_hz(last_in + 1, p_) <= n.band_high_hz) ++last_in;
    while (last_in > 0 && bin_frequency_hz(last_in, p_) > n.band_high_hz) --last_in;
    // With bins 5.859375 Hz apart (48000 / 8192), a band of 10 to 11 Hz holds no bin: first_in is
    // 2 and last_in is 1. Widening by one each way gives 1 to 2, the bins on either side of the
    // band.
    return {std::max(1, first_in - 1), std::min(top_, last_in + 1)};
}

// Handles the tones from the lowest frequency up, and never revisits a decision: an earlier tone
// keeps its bin and later ones work around it. The result lists the tones in that order, not in
// the caller's; the stable sort keeps tones of equal frequency in the order given.
ToneSet Placer::run(const std::vector<NominalTone>& nominal) {
    std::vector<std::size_t> order(nominal.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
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
        // The place this tone will have in set.tones. Every path through the loop body that goes
        // on to the next tone must push exactly one entry, dropped tones included, or the holders
        // stored in occupant_ would point at the wrong tones.
        const std::size_t index = set.tones.size();
        PlacedTone t;
        t.nominal_hz = n.frequency_hz;
        t.band_low_hz = n.band_low_hz;
        t.band_high_hz = n.band_high_hz;
        // A nonzero bin, as bin_tones supplies, is used as it stands; zero asks for the conversion
        // from frequency.
        std::int32_t k = n.bin != 0
                             ? n.bin
                             : cycle_count_of(n.frequency_hz, p_.cycle_length, p_.sample_rate_hz, p_.round_frequencies);
        t.generator_bin = k;
        const long double position = n.frequency_hz * bins_per_hz;

        // The only way a tone gets a bin: its record and the Placer's tables are updated together,
        // so later tones see it as occupied.
        auto accept = [&](std::int32_t b, ToneFate fate, ToneReason reason) {
            t.bin = b;
            t.placed_hz = bin_frequency_hz(b, p_);
            t.fate = fate;
            t.reason = reason;
            take(b, index);
        };
        auto drop = [&](ToneReason reason) {
            t.fate = ToneFate::dropped;
            t.reason = reason;
        };

        // Must come before the tables are indexed by k, since they end at top_. With L = 8192,
        // top_ is 4095, so bin 4096, exactly half the rate, is dropped.
        if (k > top_) {
            drop(ToneReason::beyond_half_rate);
            set.tones.push_back(t);
            continue;
        }

        const BinRange allowed = move_range(n);
        // The bins the tone may take without a conflict being reported: k itself when its parity
        // is allowed, else its odd neighbours within the allowed range, the one on the nominal
        // side first. For k = 6 at position 6.2 these are 7, then 5.
        Pair natural;
        if (parity_ok(k)) {
            natural.bins[natural.count++] = k;
        } else {
            for (std::int32_t b : search_order(k, position, 1)) {
                if (b >= allowed.low && b <= allowed.high) natural.bins[natural.count++] = b;
            }
        }
        if (natural.count == 0) {
            drop(ToneReason::no_admissible_bin);
            set.tones.push_back(t);
            continue;
        }
        bool placed = false;
        Status first;
        for (std::size_t j = 0; j < natural.count; ++j) {
            Status st = status(natural.bins[j]);
            // The trouble at the preferred bin is the one reported, even if the second neighbour
            // fails for a different reason.
            if (j == 0) first = st;
            if (st.trouble == Trouble::none) {
                bool same = natural.bins[j] == k;
                accept(natural.bins[j], same ? ToneFate::kept : ToneFate::moved,
                       same ? ToneReason::none : ToneReason::even_bin);
                placed = true;
                break;
            }
            // Later tones can now skip this bin without repeating the product walk.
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
            // Under the error policy the first collision ends the whole placement. The bin named
            // is natural.bins[0], the one whose holder was recorded, which need not be k when k is
            // even.
            if (f_.on_collision == CollisionPolicy::error) {
                const PlacedTone& holder = set.tones[first.holder];
                fail("the tones at " + hz_text(static_cast<double>(holder.nominal_hz)) + " and " +
                     hz_text(static_cast<double>(n.frequency_hz)) + " both fall in bin " +
                     std::to_string(natural.bins[0]) + " (" +
                     hz_text(static_cast<double>(bin_frequency_hz(natural.bins[0], p_))) + ")");
            }
            move = f_.on_collision == CollisionPolicy::move;
        } else {
            // The collision policy has no say here: a tone in trouble over a product is always
            // offered another bin.
            reason = ToneReason::product;
            t.product = first.product;
            move = true;
        }
        if (move) {
            // Searches outwards from k, one distance at a time, so the nearest admissible bin
            // wins. It goes on while either side is still within the allowed range, and gives up
            // early once no open bin is left anywhere.
            for (std::int32_t d = 1; !placed && open_bins_ > 0 && (k - d >= allowed.low || k + d <= allowed.high);
                 ++d) {
                for (std::int32_t b : search_order(k, position, d)) {
                    // These tests are cheap and spare the product walk in status(). When k is even
                    // they also pass over the two neighbours already tried and blocked above.
                    if (!parity_ok(b) || blocked_[at(b)] || b < allowed.low || b > allowed.high) continue;
                    if (status(b).trouble == Trouble::none) {
                        accept(b, ToneFate::moved, reason);
                        placed = true;
                        break;
                    }
                    block(b);
                }
            }
            // Replaces only the reason; collided_with or product stays set, so the report can name
            // both the original trouble and the failed search.
            if (!placed) drop(ToneReason::no_admissible_bin);
        } else {
            drop(reason);
        }
        set.tones.push_back(t);
    }
    return set;
}

}  // namespace

// A harmonic has n = 0 and prints as "2*5 = 10"; a difference prints as "1*5 - 2*3 = 1", its value
// being the magnitude.
std::string product_text(const Product& p) {
    std::string text = std::to_string(p.m) + "*" + std::to_string(p.bin_a);
    if (p.n != 0) text += (p.difference ? " - " : " + ") + std::to_string(p.n) + "*" + std::to_string(p.bin_b);
    text += " = " + std::to_string(p.value);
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
    // Reached only by a value outside the enumeration.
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

// Moved tones are counted as kept.
std::size_t ToneSet::kept_count() const {
    return static_cast<std::size_t>(
        std::count_if(tones.begin(), tones.end(), [](const PlacedTone& t) { return t.fate != ToneFate::dropped; }));
}

ToneSet place_tones(const std::vector<NominalTone>& nominal, const PlacementSettings& placement,
                    const FilterSettings& filters) {
    check_placement(placement);
    const int order = filters.avoid_products_order;
    // Zero switches the product filter off. One is refused because the lowest products, a second
    // harmonic or a plain sum or difference, have order 2.
    if (order != 0 && (order < 2 || order > max_product_order)) {
        fail("the product order must be 2 to " + std::to_string(max_product_order));
    }
    return Placer(placement, filters).run(nominal);
}

// Gives each placed tone a level of offset plus slope. The slope follows the placed frequency, not
// the nominal one: at -3 dB per octave from 1000 Hz, a tone at 4000 Hz gets -6 dB. When a total
// RMS is asked for, it replaces level_db as the source of the offset.
void set_levels(ToneSet& set, const LevelSettings& levels) {
    if (!std::isfinite(levels.level_db) || !std::isfinite(levels.slope_db_per_octave)) {
        fail("levels and slopes must be finite numbers of dB");
    }
    if (!std::isfinite(levels.reference_hz) || levels.reference_hz <= 0) {
        fail("the slope's reference must be a positive number of Hz");
    }
    long double offset_db = levels.level_db;
    auto shape_db = [&](const PlacedTone& t) {
        return levels.slope_db_per_octave * std::log2(t.placed_hz / levels.reference_hz);
    };
    if (levels.total_rms_db) {
        if (!std::isfinite(*levels.total_rms_db)) fail("the total RMS level must be a finite number of dB");
        // With no tone the power would be zero and its logarithm minus infinity.
        if (set.kept_count() == 0) fail("there is no tone to share the total RMS level");
        // sum a_i^2 / 2 at offset 0, with a_i = 10^(shape_i / 20).
        long double power = 0;
        // Powers simply add because the tones sit on different bins and are orthogonal over the
        // period. Two tones without slope give 0.5 + 0.5 = 1, whose logarithm is 0, so each gets
        // the total itself as its level.
        for (const PlacedTone& t : set.tones) {
            if (t.fate != ToneFate::dropped) power += std::pow(10.0L, shape_db(t) / 10.0L) / 2.0L;
        }
        offset_db = *levels.total_rms_db - 10.0L * std::log10(power);
    }
    for (PlacedTone& t : set.tones) {
        t.level_db = t.fate == ToneFate::dropped ? 0 : offset_db + shape_db(t);
    }
}

// Sums the tones' powers from their final levels, so set_levels must have run first. One tone at 0
// dB gives sqrt(0.5), about 0.707; a set with every tone dropped gives 0.
long double total_rms_v(const ToneSet& set) {
    long double power = 0;
    for (const PlacedTone& t : set.tones) {
        if (t.fate != ToneFate::dropped) power += std::pow(10.0L, t.level_db / 10.0L) / 2.0L;
    }
    return std::sqrt(power);
}

}  // namespace multitone
