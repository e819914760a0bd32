// mtkit analyze: a device measured from a recording of the multitone it
// played, against the stimulus and its listing. The numerics are the
// measurement's (src/measure); this verb reads the files, settles the
// rate, runs the channels and writes what was found.
#include "mtkit/analyze.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <span>

#include "mtkit/common.h"
#include "platform/parallel.h"

namespace multitone::mtkit {

namespace {

double clip_level_of(const AudioFile& f) {
    if (f.is_float) return 1.0;
    if (f.bits > 0) {
        const double full = std::ldexp(1.0, f.bits - 1);
        return (full - 1.0) / full;
    }
    return 32767.0 / 32768.0;
}

// The command line's combinations that the options alone cannot refuse,
// as usage errors; `recorded`: the recording is in memory, not a file.
void check_command_line(const AnalyzeOptions& o, bool recorded) {
    if (o.stimulus.empty() && o.length == 0) {
        throw CLI::ValidationError(
            "analyze", "give the stimulus (--stimulus WAVEFILE), or its period and rate (--length L --rate HZ)");
    }
    if (o.length != 0 && !o.rate_given) {
        throw CLI::ValidationError("--length",
                                   "needs --rate: the stimulus's period in samples means nothing without its rate");
    }
    std::vector<std::string> inputs{o.listing};
    if (!recorded) inputs.push_back(o.recording);
    if (!o.stimulus.empty()) inputs.push_back(o.stimulus);
    if (!o.output.empty()) refuse_output_on_inputs(o.output, inputs);
    if (!o.plot.empty()) refuse_output_on_inputs(o.plot, inputs);
}

MeasureOptions measure_options_of(const AnalyzeOptions& o, const AudioFile& audio, const MeasureStimulus& stimulus) {
    MeasureOptions options;
    if (o.settle_given) {
        options.settle_samples = static_cast<std::int64_t>(std::llround(o.settle_seconds * stimulus.rate_hz));
    }
    options.max_periods = o.periods;
    options.max_order = o.order;
    options.clip_level = clip_level_of(audio);
    options.want_products = o.products;
    options.want_spectrum = !o.plot.empty();
    return options;
}

// Every channel asked for, each measured on a thread of its own, a few at a
// time. With --all-channels a channel that cannot be measured is reported
// as such; a rate mismatch, or the one channel asked for, ends the run.
std::vector<ChannelResult> measure_channels(const AnalyzeOptions& o, const AudioFile& audio,
                                            const MeasureStimulus& stimulus) {
    const MeasureOptions options = measure_options_of(o, audio, stimulus);
    std::vector<ChannelResult> results;
    if (o.all_channels) {
        for (int c = 1; c <= audio.channels; ++c) results.push_back({c, std::nullopt, {}});
    } else {
        results.push_back({o.channel, std::nullopt, {}});
    }
    const unsigned at_once = std::min(8u, usable_cpu_count());
    std::vector<std::exception_ptr> failures(results.size());
    for_each_index(at_once, results.size(), [&](std::size_t i, unsigned) {
        try {
            // A mono file's samples are its channel; others are taken apart.
            std::vector<double> own;
            if (audio.channels > 1) own = audio.channel(results[i].channel - 1);
            const std::span<const double> x = audio.channels > 1 ? std::span<const double>(own) : audio.samples;
            results[i].measurement = measure_recording(x, audio.rate_hz, stimulus, options);
        } catch (const MeasureError& e) {
            if (e.code() == MeasureErrorCode::rate_mismatch || !o.all_channels) {
                failures[i] = std::current_exception();
            } else {
                results[i].error = e.what();
            }
        } catch (...) {
            failures[i] = std::current_exception();
        }
    });
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!failures[i]) continue;
        try {
            std::rethrow_exception(failures[i]);
        } catch (const MeasureError& e) {
            throw Failure(blamed_file(e.code(), o), e.what());
        }
    }
    return results;
}

void write_outputs(const AnalyzeOptions& o, const AudioFile& audio, const Listing& listing,
                   const MeasureStimulus& stimulus, const std::vector<ChannelResult>& results) {
    if (!o.output.empty()) {
        const std::string text = *table_format_of(o.output) == TableFormat::json
                                     ? results_json(o, audio, stimulus, results).dump(2) + "\n"
                                     : results_csv(results, o.products);
        write_text_atomically(o.output, text, "the results");
    }
    if (!o.plot.empty()) {
        const std::string title = o.recording + ": " + (listing.title.empty() ? o.recording : listing.title);
        write_atomically(o.plot, [&](const std::string& temporary) {
            draw_analysis_picture(temporary, *picture_format_of(o.plot), o.plot, title, stimulus, results);
        });
    }
}

// What makes the results meaningless, or the run incomplete: status 1, one
// line each, the last one through the program's failure.
void report_problems(const AnalyzeOptions& o, const AudioFile& audio, const std::vector<ChannelResult>& results) {
    std::vector<std::string> problems;
    for (const ChannelResult& r : results) {
        const std::string who =
            results.size() > 1 || audio.channels > 1 ? "channel " + std::to_string(r.channel) + ": " : "";
        if (!r.measurement) {
            problems.push_back(who + r.error);
        } else if (r.measurement->clipped_samples > 0) {
            problems.push_back(who + "warning: " + std::to_string(r.measurement->clipped_samples) +
                               " sample(s) at full scale: the recording is clipped, and the results show the clipping "
                               "as much as the device");
        }
    }
    if (problems.empty()) return;
    for (std::size_t i = 0; i + 1 < problems.size(); ++i)
        std::fprintf(stderr, "mtkit: %s: %s\n", o.recording.c_str(), problems[i].c_str());
    std::fflush(stdout);
    throw Failure(o.recording, problems.back());
}

// `recorded`: a recording already in memory (measure's), else o.recording is read.
void run_analyze(const AnalyzeOptions& o, const AudioFile* recorded = nullptr) {
    check_command_line(o, recorded != nullptr);
    const Listing listing = read_listing(o.listing);
    std::optional<AudioFile> read;
    if (recorded == nullptr) read = blaming(o.recording, [&] { return read_audio_file(o.recording); });
    const AudioFile& audio = recorded != nullptr ? *recorded : *read;
    if (!o.all_channels && o.channel > audio.channels) {
        throw Failure(o.recording, "has " + std::to_string(audio.channels) + " channel(s): there is no channel " +
                                       std::to_string(o.channel));
    }
    const SettledStimulus settled = settle_stimulus(o, listing, audio.rate_hz);
    const std::vector<ChannelResult> results = measure_channels(o, audio, settled.stimulus);
    print_summary(o, audio, settled.played ? &*settled.played : nullptr, settled.stimulus, results);
    const bool any_measured =
        std::any_of(results.begin(), results.end(), [](const ChannelResult& r) { return r.measurement.has_value(); });
    if (any_measured) write_outputs(o, audio, listing, settled.stimulus, results);
    report_problems(o, audio, results);
}

}  // namespace

void analyze_played_recording(const PlayedAnalysis& analysis, const LoopRecording& recording) {
    AnalyzeOptions o;
    o.recording = analysis.recording_name;
    o.listing = analysis.listing;
    o.stimulus = analysis.stimulus;
    o.output = analysis.output;
    o.plot = analysis.plot;
    o.order = analysis.order;
    o.products = analysis.products;
    o.rate_given = analysis.rate_hz.has_value();
    o.rate_hz = analysis.rate_hz.value_or(0.0);
    o.settle_given = analysis.settle_seconds.has_value();
    o.settle_seconds = analysis.settle_seconds.value_or(0.0);
    o.all_channels = recording.channels.size() > 1;
    // The periods that the device answered in full: those played after
    // settling, the tail holding the response to the last of them.
    const std::int64_t settle =
        o.settle_given ? std::llround(o.settle_seconds * recording.rate_hz) : recording.period_frames;
    o.periods = (recording.periods * recording.period_frames - settle) / recording.period_frames;

    AudioFile audio;
    audio.rate_hz = recording.rate_hz;
    audio.channels = static_cast<int>(recording.channels.size());
    audio.frames = recording.frames - recording.stimulus_start;
    audio.is_float = true;
    audio.format_name = "float, recorded through " + recording.host_api + " from the stimulus's first sample";
    const auto width = static_cast<std::size_t>(audio.channels);
    const auto first = static_cast<std::size_t>(recording.stimulus_start);
    audio.samples.resize(static_cast<std::size_t>(audio.frames) * width);
    for (std::size_t c = 0; c < width; ++c) {
        const std::vector<float>& channel = recording.channels[c];
        for (std::size_t f = 0; f < static_cast<std::size_t>(audio.frames); ++f) {
            audio.samples[f * width + c] = static_cast<double>(channel[first + f]);
        }
    }
    run_analyze(o, &audio);
}

void add_analyze(CLI::App& app) {
    auto o = std::make_shared<AnalyzeOptions>();
    CLI::App* sub = app.add_subcommand(
        "analyze",
        "Measure a device from a recording of the multitone it played: response, latency, distortion, noise");
    sub->footer(
        "The stimulus is the waveform file multitone wrote (or its export), whose period is found from its\n"
        "samples, or, with --length and --rate, the listing alone. Stimulus and listing must belong together,\n"
        "as mtkit info --listing checks them, and every listed tone must sit on a bin of the period.\n"
        "The recording (any file libsndfile reads, any channel count) must be at the stimulus's rate. It may\n"
        "start anywhere in the cycle: --settle is skipped (default one period), then whole periods are\n"
        "averaged coherently and transformed, one L-point DFT, no window.\n"
        "Per tone: the level (dBFS, a full-scale sine being 0 dBFS), the gain and the phase re the stimulus\n"
        "(the device's latency removed), and the signal-to-noise ratio from the spread between periods.\n"
        "The clock offset of the recorder (ppm) is estimated from the tones and compensated by resampling;\n"
        "beyond 1000 ppm it is refused. The latency comes from the tones' phase slope, in samples and ms;\n"
        "a tone set whose spacing cannot tell it says so and gives it modulo the ambiguity.\n"
        "Distortion is the power in the bins of harmonics and intermodulation products up to --order, noise\n"
        "the rest and the spread between periods, each re the total tone power (dB); the noise also per bin\n"
        "(dBFS). The summary goes to standard output; -o writes .csv (a row per tone, and per product with\n"
        "--products) or .json (latency_samples, clock_offset_ppm, distortion_db, noise_db,\n"
        "distortion_plus_noise_db, noise_dbfs_per_bin, tones: frequency_hz, level_dbfs, gain_db, phase_deg,\n"
        "snr_db; with --all-channels one such object per channel under \"channels\"). Non-finite numbers are\n"
        "null in JSON, inf or -inf in CSV.\n"
        "Status 1: fewer than two whole periods after settling, a silent recording, a channel it lacks, a\n"
        "stimulus and listing that do not belong together, a listed tone off the bins, a rate mismatch; and\n"
        "a clipped recording (samples at full scale), whose results are written with a warning naming how\n"
        "many samples are clipped.");
    sub->add_option("RECORDING", o->recording, "The recording: an audio file (WAV, FLAC, AIFF, W64, CAF...)")
        ->required();
    sub->add_option("--listing", o->listing, "Component listing (.daf) of the stimulus")->required()->type_name("LIST");
    CLI::Option* stimulus = sub->add_option("--stimulus", o->stimulus,
                                            "The stimulus as played: a waveform file multitone wrote, or its export")
                                ->type_name("WAVEFILE");
    CLI::Option* length = sub->add_option("--length", o->length,
                                          "Without --stimulus: its period L in samples (multitone's /L); needs --rate")
                              ->type_name("L")
                              ->check(CLI::Range(std::int64_t{4}, std::int64_t{1} << 30).description(""));
    CLI::Option* rate =
        sub->add_option("--rate", o->rate_hz,
                        "The stimulus's rate in Hz (for a binary file, whose header holds a class only)")
            ->type_name("HZ")
            ->check(CLI::Validator(CLI::PositiveNumber).description(""));
    CLI::Option* level = sub->add_option("--absolute-level", o->absolute_level_dbfs,
                                         "With --length: the level of 1 V (0 dB in a dB list) as multitone's /A or its "
                                         "report gives it (default 0 dBFS)")
                             ->type_name("DBFS");
    stimulus->excludes(length);
    level->needs(length);
    CLI::Option* channel = sub->add_option("--channel", o->channel, "The channel to measure, from 1 (default 1)")
                               ->type_name("N")
                               ->check(CLI::Validator(CLI::PositiveNumber).description(""));
    CLI::Option* all = sub->add_flag("--all-channels", o->all_channels, "Measure every channel");
    channel->excludes(all);
    CLI::Option* settle = sub->add_option("--settle", o->settle_seconds,
                                          "Seconds skipped at the start while the device settles (default: one period)")
                              ->type_name("SECONDS")
                              ->check(CLI::Validator(CLI::NonNegativeNumber).description(""));
    sub->add_option("--periods", o->periods, "Use at most N whole periods after settling, N >= 2 (default: all)")
        ->type_name("N")
        ->check(CLI::Range(std::int64_t{2}, std::int64_t{1} << 40).description(""));
    sub->add_option("--order", o->order, "Highest order of the products counted as distortion, 1 to 50 (default 5)")
        ->type_name("N")
        ->check(CLI::Range(1, 50).description(""));
    sub->add_flag("--products", o->products, "Also list every product bin (frequency, order, level)");
    sub->add_option("-o,--output", o->output, "Write the results to FILE.csv or FILE.json")
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](std::string& name) {
                return table_format_of(name) ? std::string()
                                             : "the results file \"" + name + "\" must end in .csv or .json";
            },
            ""));
    sub->add_option("--plot", o->plot,
                    "Draw gain and phase above the spectrum of distortion and noise: FILE.png or .svg")
        ->type_name("FILE")
        ->check(CLI::Validator(
            [](std::string& name) {
                return picture_format_of(name) ? std::string()
                                               : "the picture \"" + name + "\" must end in .png or .svg";
            },
            ""));
    sub->callback([o, rate, settle]() {
        o->rate_given = rate->count() > 0;
        o->settle_given = settle->count() > 0;
        run_analyze(*o);
    });
}
}  // namespace multitone::mtkit
