// The rate of a waveform file's samples. A text waveform file states it; a
// binary one keeps only its rate class (one of seven ranges), so the rate
// comes from the command line, or from the class when the class holds just
// one standard rate (8000, 44100 or 48000 Hz), or stays unknown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "wavefile/waveform_reader.h"

namespace multitone::mtkit {

struct WaveformRate {
    std::optional<double> rate_hz;  // nothing when unknown
    // Where it came from, or why it is unknown, for a note to the user:
    // "48000 Hz, the one standard rate of rate code 24".
    std::string how;
};

// requested_hz is the rate the user gave (nothing when none). Throws Failure
// naming `path` when it contradicts the file: another rate than a text
// file's rate line, or a rate outside a binary file's class.
WaveformRate rate_of_waveform(const WaveformData& waveform, std::optional<double> requested_hz, const std::string& path);

// "rate code 34 (above 48000 Hz, up to 176400 Hz)".
std::string describe_rate_class(std::int16_t code);

// Whether a rate (rounded to whole Hz, as the generator classifies it) lies
// in the class of `code`.
bool rate_in_class(double rate_hz, std::int16_t code);

// A number as the shortest text that reads back as the same double, with
// "." as the decimal point whatever the locale: "48000", "0.1".
std::string format_shortest(double value);

}  // namespace multitone::mtkit
