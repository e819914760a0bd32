// A waveform checked against the listing of the tones it was made from.
//
// Every listed tone must sit on a bin of the period at the rate; the scale
// (counts per input unit) is fitted over the whole waveform at once; each
// listed bin's level and phase are compared with what the listing makes of
// it (several tones in one bin add as phasors, as the generator sums them),
// and every sample with the listing's waveform at that scale. The default
// tolerances follow from 24-bit rounding: it adds an error of at most half a
// count to each sample, uniform, which moves a bin of one period of P samples
// by a standard deviation of 1 / sqrt(6 P) counts in amplitude; a tone of A
// counts is allowed the given tolerance plus six such deviations (6 / (A
// sqrt(6 P)) relative, in dB and as an angle), and a sample one count.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "analysis/periodic.h"

namespace multitone {

struct ListedTone {
    double frequency_hz;  // as listed
    double amplitude;     // linear, in input units (a dB list converted: 10^(dB / 20))
    double phase_deg;
};

struct ListingTolerance {
    double level_db = 0.01;
    double phase_deg = 0.1;
    double sample_counts = 1.0;
};

struct ListingDeviation {
    std::int64_t bin = 0;
    double frequency_hz = 0;     // the bin's frequency at the rate
    double expected_counts = 0;  // the listing's amplitude times the scale
    double measured_counts = 0;
    double level_db = 0;          // measured over expected
    double phase_deg = 0;         // measured minus expected, in (-180, 180]
    double allowed_level_db = 0;  // the tolerance with this tone's rounding allowance
    double allowed_phase_deg = 0;
    bool within = false;
};

struct ListingComparison {
    double scale_counts_per_unit = 0;
    std::vector<ListingDeviation> deviations;  // one per listed bin, increasing bin
    std::vector<std::int64_t> missing_bins;    // listed loud enough to stand above the floor, but not standing
    std::vector<Tone> extra_tones;             // standing above the floor, but not listed
    double worst_sample_counts = 0;            // max |sample - scale * listing's waveform|
    std::size_t worst_sample = 0;              // where
    bool match = false;                        // every deviation within, none missing, samples within
};

// Throws AnalysisError (with a message fit for the user) for a listed tone
// that is not on a bin of period_samples at rate_hz (the first such is
// named), or lies at or above half the rate; for an empty listing, an empty
// waveform or a period longer than it.
ListingComparison compare_with_listing(std::span<const std::int32_t> samples, std::int64_t period_samples,
                                       double rate_hz, std::span<const ListedTone> listing,
                                       const ListingTolerance& tolerance = {});

}  // namespace multitone
