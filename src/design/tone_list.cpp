// Tone sets as text: the component list the generator reads back onto the
// same bins, and the report of what became of every tone.
#include <algorithm>
#include <cmath>
#include <limits>

#include "base/number_text.h"
#include "design/tone_set.h"
#include "design/tone_set_internal.h"
#include "input/scan.h"
#include "synth/placement.h"

namespace multitone {

using tone_set_detail::check_placement;
using tone_set_detail::fail;

namespace {

// Explains why a tone was moved or dropped. A recorded collision wins over a product.
// collided_with is an index into set.tones, so it is meaningful only while that vector keeps the
// order place_tones gave it.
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

// Finds the shortest decimal that reads back into the bin, by trial: each candidate goes through
// the same line scanner and the same bin conversion as a list being read. Rounding the exact
// frequency to a double can land just below it, and truncation would then give bin - 1, so the
// search steps upwards only.
std::string bin_frequency_text(std::int32_t bin, const PlacementSettings& placement) {
    check_placement(placement);
    double hz = static_cast<double>(bin_frequency_hz(bin, placement));
    // One step above the nearest double is always enough under truncation;
    // the bound only keeps a broken invariant from looping.
    for (int step = 0; step < 64; ++step) {
        std::string text = shortest_text(hz);
        ComponentLine values;
        std::string line = text + ", 0";
        // The dummy amplitude makes a line of two fields, hence the expected result of 2.
        if (scan_component_line(line.c_str(), &values) == 2 &&
            cycle_count_of(values.frequency_hz, placement.cycle_length, placement.sample_rate_hz,
                           placement.round_frequencies) == bin) {
            return text;
        }
        hz = std::nextafter(hz, std::numeric_limits<double>::infinity());
    }
    fail("no decimal frequency places in bin " + std::to_string(bin));
}

// Writes the title line, then one "frequency, amplitude, phase" line per tone not dropped, in
// ascending bin order. The title also carries the unit: its "dB" is what marks the amplitudes as
// dB.
std::string component_list_text(const ToneSet& set, const ListFormat& format) {
    std::string title = format.title.empty() ? "Tone set" : format.title;
    if (title.size() > 400) fail("the title is longer than 400 bytes");
    for (char c : title) {
        // Without the cast, bytes from 0x80 up, as in UTF-8 text, would be negative where char is
        // signed and be refused as control characters.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) fail("the title must be one line of printable text");
    }
    bool says_db = title.find("dB") != std::string::npos;
    // "Sweep" becomes "Sweep (dB re 1 V)"; a title that already says "dB" is left alone. The
    // length was tested before this suffix, which adds 12 bytes.
    if (format.amplitudes_in_db && !says_db) title += " (dB re 1 V)";
    if (!format.amplitudes_in_db && says_db) {
        fail("the title contains \"dB\", which would make the generator read the linear amplitudes as dB");
    }

    std::vector<const PlacedTone*> kept;
    for (const PlacedTone& t : set.tones) {
        // These pointers refer into set.tones, so the set must stay unchanged until the text is
        // built.
        if (t.fate != ToneFate::dropped) kept.push_back(&t);
    }
    if (kept.empty()) fail("no tone is left to write");
    std::sort(kept.begin(), kept.end(), [](const PlacedTone* a, const PlacedTone* b) { return a->bin < b->bin; });

    std::string text = title + "\n";
    for (const PlacedTone* t : kept) {
        // A linear amplitude is 10^(level / 20): -20 dB gives 0.1. The power is taken in long
        // double and can exceed what a double holds, which the finiteness test below turns into an
        // error naming the tone.
        double amplitude = format.amplitudes_in_db ? static_cast<double>(t->level_db)
                                                   : static_cast<double>(std::pow(10.0L, t->level_db / 20.0L));
        double phase = static_cast<double>(t->phase_deg);
        if (!std::isfinite(amplitude) || !std::isfinite(phase)) {
            fail("the tone at " + hz_text(static_cast<double>(t->placed_hz)) +
                 " has an amplitude or phase out of range");
        }
        text += bin_frequency_text(t->bin, set.placement) + ", " + shortest_text(amplitude) + ", " +
                shortest_text(phase) + "\n";
    }
    return text;
}

// Gives one line per tone, in the order of set.tones, and a closing tally. Moved tones count as
// kept there: with 7 kept, 2 moved and 3 dropped, it reads "10 tones asked for, 7 kept (2 moved),
// 3 dropped".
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
                if (t.reason == ToneReason::beyond_half_rate) {
                    text += "at or above half the rate";
                } else {
                    text += trouble_text(t, set);
                    if (t.reason == ToneReason::no_admissible_bin) {
                        // Both band edges at zero mean that the tone has no band, the same
                        // convention move_range uses.
                        const bool banded = t.band_low_hz != 0 || t.band_high_hz != 0;
                        text += banded ? ", and no admissible bin in its band" : ", and no admissible bin";
                    }
                }
                break;
        }
        text += "\n";
    }
    text += std::to_string(set.tones.size()) + " tones asked for, " + std::to_string(set.kept_count()) + " kept (" +
            std::to_string(moved) + " moved), " + std::to_string(dropped) + " dropped\n";
    return text;
}

}  // namespace multitone
