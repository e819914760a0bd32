// The pieces of mtkit analyze, one file each: the stimulus (reading it and
// checking it against the listing, analyze_stimulus.cpp), the results (the
// summary, JSON and CSV, analyze_results.cpp) and the picture
// (analyze_picture.cpp); analyze.cpp holds the command line and the run.
#pragma once

#include <CLI/CLI.hpp>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio.h"
#include "input/listing_reader.h"
#include "measure/measure.h"
#include "mtkit/json_values.h"
#include "mtkit/picture.h"
#include "mtkit/production.h"
#include "wavefile/audio_file.h"

namespace multitone::mtkit {

struct AnalyzeOptions {
    std::string recording;
    // --listing and --stimulus as given, once, or once per channel in
    // channel order; listing and stimulus are the first of each (or, in
    // the options of one channel, that channel's).
    std::vector<std::string> listings;
    std::vector<std::string> stimuli;
    std::string listing;
    std::string stimulus;
    std::string output;
    std::string plot;
    std::int64_t length = 0;
    double rate_hz = 0.0;
    double absolute_level_dbfs = 0.0;
    int channel = 1;
    bool all_channels = false;
    double settle_seconds = 0.0;
    std::int64_t periods = 0;
    int order = 5;
    bool products = false;
    std::optional<double> latency_samples;  // --latency
    std::optional<double> normalize_at_hz;  // --normalize-at
    std::string spectrum;                   // --spectrum FILE.csv
    bool wrapped_phase = false;             // --wrapped-phase
    bool force = false;                     // a stimulus with reader's notes
    bool notes_shown = false;               // measure: the stimulus's notes were printed before it played
    ProductionOptions production;           // --limits, --junit, --reference, --report
    std::string device;                     // measure: the interface played and recorded through
    bool recording_in_memory = false;       // measure without --record: no file is named
    bool rate_given = false;                // --rate
    bool settle_given = false;              // --settle
    bool channel_given = false;             // --channel
};

// Whether a listing or a stimulus was given per channel (more than once).
bool per_channel(const AnalyzeOptions& o);

enum class TableFormat { csv, json };

// The format a results file's extension names (.csv or .json, in either
// case); nothing for any other name.
std::optional<TableFormat> table_format_of(const std::string& path);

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
// --rate; a waveform file with reader's notes is refused unless `force`,
// which prints them. A binary file's rate is the one its listing settles,
// when `listing` (read from `listing_file`) is given and settles one.
// Failure naming the file.
// `notes_shown`: the notes were printed (and accepted) on an earlier read
// of the same file, so they are not printed again.
PlayedPeriod read_stimulus(const std::string& path, std::optional<double> requested_hz, bool force,
                           const Listing* listing = nullptr, const std::string& listing_file = "",
                           bool notes_shown = false);

// The stimulus as the measurement takes it: the file that was played when
// there is one, and the listing's tones at their levels.
struct SettledStimulus {
    std::optional<PlayedPeriod> played;
    MeasureStimulus stimulus;
};

// Reads the stimulus (or builds it from the listing with --length and
// --rate), settles its rate against the recording's `recording_rate_hz`, and
// refuses a stimulus that does not belong with the listing; Failure naming
// the file at fault.
SettledStimulus settle_stimulus(const AnalyzeOptions& o, const Listing& listing, double recording_rate_hz);

// The file a measurement refusal is about.
std::string blamed_file(MeasureErrorCode code, const AnalyzeOptions& o);

struct ChannelResult {
    int channel = 0;  // 1-based
    std::optional<Measurement> measurement;
    std::string error;
    // --normalize-at: the tone whose gain the gains are given re (index
    // into the tones), and that gain before it was taken out.
    std::optional<std::size_t> reference_tone;
    double reference_gain_db = 0.0;
    // With a listing or stimulus per channel: this channel's, as the
    // summary and the results name them.
    std::string listing;
    std::string stimulus;              // empty: built from the listing
    std::string stimulus_description;  // the played file's, for the summary
};

// The level of one channel's tones in another re their level in their own
// channel (crosstalk_between), for every ordered pair of measured channels.
struct CrosstalkResult {
    int from_channel = 0;  // 1-based
    int to_channel = 0;
    double db = 0.0;
    bool resolved = true;  // false: not above the noise, db a bound
};

// The one way from a recording to analyze's results, for a recording read
// from o.recording or made in memory (o.recording then names it): reads the
// listing and the stimulus, measures the channels, takes the reference out
// (o.production), prints the summary and the verdict, writes -o,
// --spectrum, --plot, --junit and --report, and throws Failure for what went
// wrong, then LimitsFailed when the unit fails its limits.
// stimulus_start_sample: the recording's sample at which the stimulus's
// first sample was played, when the caller knows it; the latency is then
// absolute from it. `production`: the limits and reference already read
// (read_production_inputs), so that a caller can refuse faulty ones before
// it records; without, they are read here.
void analyze_recording(const AnalyzeOptions& o, const AudioFile& recording,
                       std::optional<std::int64_t> stimulus_start_sample = std::nullopt,
                       const ProductionInputs* production = nullptr);

// The results file's texts. `verdict_lines` end the CSV's # summary lines.
// With per-channel listings, `crosstalk` holds every pair ("crosstalk" in
// JSON, "# crosstalk" lines in CSV, a table in the summary).
Json results_json(const AnalyzeOptions& o, const AudioFile& audio, const MeasureStimulus& stimulus,
                  const std::vector<ChannelResult>& results, const std::vector<CrosstalkResult>& crosstalk = {});
std::string results_csv(const AnalyzeOptions& o, const MeasureStimulus& stimulus,
                        const std::vector<ChannelResult>& results, const std::vector<std::string>& verdict_lines,
                        const std::vector<CrosstalkResult>& crosstalk = {});
// One row per bin and channel: frequency, level, class (tone, product of
// order k, noise), after the same # summary lines.
std::string spectrum_csv(const AnalyzeOptions& o, const MeasureStimulus& stimulus,
                         const std::vector<ChannelResult>& results, const std::vector<std::string>& verdict_lines);

// The summary on standard output.
void print_summary(const AnalyzeOptions& o, const AudioFile& audio, const PlayedPeriod* played,
                   const MeasureStimulus& stimulus, const std::vector<ChannelResult>& results,
                   const std::vector<CrosstalkResult>& crosstalk = {});

// Gain and phase above a spectrum per measured channel, into `file`
// (write_atomically's temporary); `name` is the picture as the user named it.
void draw_analysis_picture(const std::string& file, PictureFormat format, const std::string& name,
                           const std::string& title, const MeasureStimulus& stimulus,
                           const std::vector<ChannelResult>& results, bool wrapped_phase);

// How the latency was found, in words, for the summary, the CSV and the picture.
std::string latency_text(const Measurement& m);

// The options of analyze that apply to a recording measure made.
struct PlayedAnalysis {
    std::string recording_name;  // how the summary names the recording
    std::string listing;
    std::string stimulus;
    // Once per channel, in channel order, for a stimulus per channel (as
    // analyze's --listing and --stimulus); empty, or one, for a shared one.
    std::vector<std::string> listings;
    std::vector<std::string> stimuli;
    std::optional<double> rate_hz;         // --rate
    std::optional<double> settle_seconds;  // from the stimulus's first sample; default one period
    int order = 5;
    bool products = false;
    std::optional<double> latency_samples;  // --latency
    std::optional<double> normalize_at_hz;  // --normalize-at
    bool force = false;                     // a stimulus with reader's notes
    std::string output;                     // -o, or empty
    std::string plot;                       // --plot, or empty
    std::string spectrum;                   // --spectrum, or empty
    bool wrapped_phase = false;             // --wrapped-phase
    std::string device;                     // the interface, as the results name it
    bool recorded = false;                  // recording_name is the --record file
    ProductionOptions production;           // --limits, --junit, --reference, --report
};

// The one way from a recording that measure made to analyze's results: its
// summary on standard output, -o and --plot written, its failures thrown.
// The recording is taken from its stimulus_start on, and only the whole
// periods played after settling are averaged, so the latency found is the
// absolute one while it is below one period.
// `production`: the limits and reference, read before anything played.
void analyze_played_recording(const PlayedAnalysis& analysis, const LoopRecording& recording,
                              const ProductionInputs& production);

}  // namespace multitone::mtkit
