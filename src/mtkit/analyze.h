// What analyze shares with measure: the stimulus read as analyze reads it,
// and the analysis of a recording that measure made itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"

namespace multitone::mtkit {

// What was played, as one period in full-scale units and its rate.
struct PlayedPeriod {
    std::vector<double> period;
    std::optional<double> rate_hz;
    std::optional<std::int16_t> rate_code;  // a binary waveform file's class, when the rate is not known
    std::string rate_how;
    std::string description;  // for the summary
    // The whole file in 24-bit counts, and whether it holds them exactly (a
    // waveform file, or an audio file of 24-bit or float samples), so that
    // it can be checked against the listing as `mtkit info` checks.
    std::vector<std::int32_t> counts;
    bool exact_counts = false;
};

// A waveform file of either format, or a mono audio file, with its period
// (the smallest shift at which its counts repeat); `requested_hz` is
// --rate. Failure naming the file.
PlayedPeriod read_stimulus(const std::string& path, std::optional<double> requested_hz);

// Whether analyze writes results to this name (.csv or .json, any case).
bool is_results_file_name(const std::string& path);

// The options of analyze that apply to a recording measure made.
struct PlayedAnalysis {
    std::string recording_name;  // how the summary names the recording
    std::string listing;
    std::string stimulus;
    std::optional<double> rate_hz;         // --rate
    std::optional<double> settle_seconds;  // from the stimulus's first sample; default one period
    int order = 5;
    bool products = false;
    std::string output;  // -o, or empty
    std::string plot;    // --plot, or empty
};

// The one way from a recording that measure made to analyze's results: its
// summary on standard output, -o and --plot written, its failures thrown.
// The recording is taken from its stimulus_start on, and only the whole
// periods played after settling are averaged, so the latency found is the
// absolute one while it is below one period.
void analyze_played_recording(const PlayedAnalysis& analysis, const LoopRecording& recording);

}  // namespace multitone::mtkit
