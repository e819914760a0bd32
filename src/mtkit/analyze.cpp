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

#include "base/number_text.h"
#include "mtkit/common.h"
#include "mtkit/option_checks.h"
#include "platform/parallel.h"
#include "platform/paths.h"

namespace multitone::mtkit {

namespace {

// The sample magnitude handed to the measurement as full scale. Integer formats reach it at their
// largest positive code, one step short of 1: with 16 bits, full is 32768 and the level 32767 /
// 32768 = 0.99997. A level of 1.0 there would let a recording pinned at its positive limit go
// uncounted.
double clip_level_of(const AudioFile& f) {
    if (f.is_float) return 1.0;
    if (f.bits > 0) {
        // 2^(bits - 1) formed as a double, exact for these powers and free of the overflow that an
        // int shift would meet at 32 bits.
        const double full = std::ldexp(1.0, f.bits - 1);
        return (full - 1.0) / full;
    }
    // Neither float nor of a known bit depth: the level of 16-bit samples is taken.
    return 32767.0 / 32768.0;
}

// The command line's combinations that the options alone cannot refuse,
// as usage errors.
void check_command_line(const AnalyzeOptions& o) {
    // A length of 0 stands for "not given", since the option itself accepts nothing below 4. The
    // stimulus tested is the first of the list, so this holds for one stimulus and for one per
    // channel alike.
    if (o.stimulus.empty() && o.length == 0) {
        throw CLI::ValidationError(
            "analyze", "give the stimulus (--stimulus WAVEFILE), or its period and rate (--length L --rate HZ)");
    }
    // Tested by the flag and not by the rate's value, as the field holds a number whether or not
    // the option was on the command line.
    if (o.length != 0 && !o.rate_given) {
        throw CLI::ValidationError("--length",
                                   "needs --rate: the stimulus's period in samples means nothing without its rate");
    }
    // The parser already keeps --channel and --all-channels apart, but whether a listing or
    // stimulus is per channel depends on how often the option occurs, which is known only here.
    // The flag is needed because an explicit --channel 1 looks the same as the default.
    if (per_channel(o) && o.channel_given) {
        throw CLI::ValidationError("--channel", "with a --listing or --stimulus per channel every channel is measured");
    }
    // One of a kind may serve several of the other: 2 listings with 1 stimulus pass, 2 listings
    // with 3 stimuli do not. Whether the count fits the recording is checked in
    // analyze_per_channel, once its channels are known.
    if (o.listings.size() > 1 && o.stimuli.size() > 1 && o.listings.size() != o.stimuli.size()) {
        throw CLI::ValidationError("--listing", std::to_string(o.listings.size()) + " listings and " +
                                                    std::to_string(o.stimuli.size()) +
                                                    " stimuli: give each once, or once per channel");
    }
}

// Refuses, before anything is measured, an output that would land on an input or on another
// output. With recording_is_a_file false the samples came from the caller, and the recording's
// name is left out of the comparison.
void check_outputs(const AnalyzeOptions& o, bool recording_is_a_file) {
    std::vector<std::string> inputs = o.listings;
    // Callers that fill the options themselves may set the single listing and leave the list
    // empty; the same holds for the stimulus below.
    if (inputs.empty()) inputs.push_back(o.listing);
    if (recording_is_a_file) inputs.push_back(o.recording);
    inputs.insert(inputs.end(), o.stimuli.begin(), o.stimuli.end());
    if (o.stimuli.empty() && !o.stimulus.empty()) inputs.push_back(o.stimulus);
    for (const std::string& input : production_inputs(o.production)) inputs.push_back(input);
    // Pointers into the options, which outlive this call. An output not asked for is an empty
    // string here and is skipped in the loops.
    std::vector<const std::string*> outputs = {&o.output, &o.plot, &o.spectrum};
    for (const std::string* output : production_outputs(o.production)) outputs.push_back(output);
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        if (outputs[i]->empty()) continue;
        refuse_output_on_inputs(*outputs[i], inputs);
        // Two outputs in one file: the second would replace the first.
        for (std::size_t j = 0; j < i; ++j) {
            if (!outputs[j]->empty() && same_target(*outputs[i], *outputs[j])) {
                throw Failure(*outputs[i], "is also the file of another output (" + *outputs[j] + ")");
            }
        }
    }
}

// Turns the command's options into the measurement's. It reads only what is common to all
// channels, not the listing or stimulus names, so measure_channels can pass the shared options for
// every job; analyze_per_channel also calls it just to learn whether the outputs want a spectrum.
MeasureOptions measure_options_of(const AnalyzeOptions& o, const AudioFile& audio, const MeasureStimulus& stimulus,
                                  std::optional<std::int64_t> stimulus_start_sample) {
    MeasureOptions options;
    options.stimulus_start_sample = stimulus_start_sample;
    options.latency_samples = o.latency_samples;
    // Without --settle the field keeps the measurement's own default, so the flag is what tells an
    // explicit 0 from no value. The conversion uses the stimulus's rate: 0.5 s at 48000 Hz become
    // 24000 samples.
    if (o.settle_given) {
        options.settle_samples = static_cast<std::int64_t>(std::llround(o.settle_seconds * stimulus.rate_hz));
    }
    options.max_periods = o.periods;
    options.max_order = o.order;
    options.clip_level = clip_level_of(audio);
    options.want_products = o.products;
    // Every document of the results holds the spectrum, for a report to draw.
    options.want_spectrum = !o.plot.empty() || !o.spectrum.empty() || !o.production.report.empty() ||
                            (!o.output.empty() && table_format_of(o.output) == TableFormat::json);
    return options;
}

// One channel to measure: its options (naming its listing and stimulus)
// and its stimulus.
struct ChannelJob {
    int channel = 0;  // 1-based
    // Neither this nor the stimulus is owned: the caller keeps both alive and in place until
    // measure_channels returns. With a listing per channel each job has options of its own, so
    // that a failure can be blamed on that channel's file.
    const AnalyzeOptions* options = nullptr;
    const MeasureStimulus* stimulus = nullptr;
    std::vector<std::int64_t> crosstalk_bins;  // the other channels' tones
};

// Every channel asked for, each measured on a thread of its own, a few at a
// time. With --all-channels (or a listing or stimulus per channel) a
// channel that cannot be measured is reported as such; a rate mismatch, or
// the one channel asked for, ends the run.
std::vector<ChannelResult> measure_channels(const AnalyzeOptions& o, const AudioFile& audio,
                                            const std::vector<ChannelJob>& jobs,
                                            std::optional<std::int64_t> stimulus_start_sample, bool want_spectrum) {
    // Decides whether a channel's failure is recorded in its result or ends the run.
    const bool several = o.all_channels || per_channel(o);
    std::vector<ChannelResult> results;
    // All results exist before the first thread starts. Each thread then writes to its own element
    // only, so no lock is needed, the vector never moves under them, and the order is that of the
    // jobs, whichever finishes first.
    results.reserve(jobs.size());
    for (const ChannelJob& job : jobs)
        results.push_back({job.channel, std::nullopt, {}, std::nullopt, 0.0, {}, {}, {}});
    // The cap bounds memory as well as threads, since each running job may hold its channel's
    // samples as a separate vector of doubles: 4 usable processors give 4 at once, 32 give 8.
    const unsigned at_once = std::min(8u, usable_cpu_count());
    // One slot per job: an exception must not leave a worker's body, so it is parked here and
    // looked at after all the jobs have ended.
    std::vector<std::exception_ptr> failures(results.size());
    for_each_index(at_once, results.size(), [&](std::size_t i, unsigned) {
        try {
            MeasureOptions options = measure_options_of(o, audio, *jobs[i].stimulus, stimulus_start_sample);
            // Only ever adds the spectrum: one that the outputs asked for stays even when the
            // caller needs none for crosstalk.
            options.want_spectrum = options.want_spectrum || want_spectrum;
            options.crosstalk_bins = jobs[i].crosstalk_bins;
            // A mono file's samples are its channel; others are taken apart.
            std::vector<double> own;
            // The job's channel counts from 1, the audio's from 0. The vector is declared outside
            // this branch because the span below views it throughout the measurement.
            if (audio.channels > 1) own = audio.channel(results[i].channel - 1);
            const std::span<const double> x = audio.channels > 1 ? std::span<const double>(own) : audio.samples;
            results[i].measurement = measure_recording(x, audio.rate_hz, *jobs[i].stimulus, options);
        } catch (const MeasureError& e) {
            // All jobs share one recording and one stimulus rate, so a rate mismatch is no matter
            // of a single channel and ends the run even when several are measured.
            if (e.code() == MeasureErrorCode::rate_mismatch || !several) {
                failures[i] = std::current_exception();
            } else {
                // The measurement stays empty beside this text, and that pair is how the later
                // steps recognise a channel that could not be measured.
                results[i].error = e.what();
            }
        } catch (...) {
            // Whatever is not a measurement error, such as a failed allocation, is no statement
            // about the channel and is kept whole for the calling thread.
            failures[i] = std::current_exception();
        }
    });
    // Taken in job order, so when several channels fail the one reported is the first in the list
    // and not the one whose thread happened to fail first.
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (!failures[i]) continue;
        try {
            // Rethrown to recover its type: a measurement error becomes a failure naming a file,
            // chosen from its code and the job's own options. Other exceptions pass on unchanged
            // to the within_memory call around this function.
            std::rethrow_exception(failures[i]);
        } catch (const MeasureError& e) {
            throw Failure(blamed_file(e.code(), *jobs[i].options), e.what());
        }
    }
    return results;
}

// --normalize-at: every gain re the tone nearest the frequency asked for.
void normalize_gains(const AnalyzeOptions& o, std::vector<ChannelResult>& results) {
    // Runs after the reference is taken and before the verdict, so the limits see the same
    // normalised gains that are printed and written.
    if (!o.normalize_at_hz) return;
    for (ChannelResult& r : results) {
        // A channel without a measurement or tones keeps an empty reference_tone, which
        // judge_results passes on as it is.
        if (!r.measurement || r.measurement->tones.empty()) continue;
        std::vector<ToneMeasurement>& tones = r.measurement->tones;
        std::size_t nearest = 0;
        for (std::size_t i = 1; i < tones.size(); ++i) {
            // The strict comparison leaves a tie with the earlier tone: for 1000 Hz asked between
            // tones at 990 and 1010 Hz, the one listed first is taken.
            if (std::abs(tones[i].frequency_hz - *o.normalize_at_hz) <
                std::abs(tones[nearest].frequency_hz - *o.normalize_at_hz))
                nearest = i;
        }
        r.reference_tone = nearest;
        // Copied before the loop, which also changes the reference tone itself. Gains of -3, -1
        // and -2 dB with the second as reference become -2, 0 and -1; reading the tone's gain
        // afresh in the loop would subtract 0 from the third.
        r.reference_gain_db = tones[nearest].gain_db;
        for (ToneMeasurement& t : tones) t.gain_db -= r.reference_gain_db;
    }
}

// --reference: every measured channel re the golden unit's.
void take_reference(const ProductionInputs& production, std::vector<ChannelResult>& results) {
    // Subtracts in place, matching by channel number, so everything after this call sees values
    // relative to the reference. Channels that were not measured are passed over.
    if (!production.reference) return;
    for (ChannelResult& r : results) {
        if (r.measurement) subtract_reference(*production.reference, r.channel, *r.measurement);
    }
}

// No limits give no verdict at all, which the callers keep apart from a verdict that fails: only
// the latter ends in LimitsFailed.
std::optional<Verdict> judge_results(const ProductionInputs& production, const std::vector<ChannelResult>& results) {
    if (!production.limits) return std::nullopt;
    std::vector<JudgedChannel> channels;
    channels.reserve(results.size());
    for (const ChannelResult& r : results) {
        // The pointer refers into results, so the list is good only while they stay unchanged. An
        // unmeasured channel is still handed over, as null with its error text, and not silently
        // left out of the judgement.
        channels.push_back({r.channel, r.measurement ? &*r.measurement : nullptr, r.error, r.reference_tone});
    }
    return judge_channels(*production.limits, channels);
}

void write_outputs(const AnalyzeOptions& o, const AudioFile& audio, const Listing& listing,
                   const MeasureStimulus& stimulus, const std::vector<ChannelResult>& results,
                   const ProductionInputs& production, const std::optional<Verdict>& verdict,
                   const std::vector<CrosstalkResult>& crosstalk) {
    // Built even when the results go to CSV or to no file, because the production outputs at the
    // end are made from the same document.
    Json document = results_json(o, audio, stimulus, results, crosstalk);
    add_production_json(document, o.production, production, verdict);
    // Without a verdict the list is empty; with one the same lines go into both the results' CSV
    // and the spectrum's.
    const std::vector<std::string> verdict_summary =
        verdict ? verdict_lines(*verdict, o.production.limits) : std::vector<std::string>();
    if (!o.output.empty()) {
        // The format is dereferenced untested: an output name that gets here must have an ending
        // that table_format_of knows, which the command line's extension check sees to.
        const std::string text = *table_format_of(o.output) == TableFormat::json
                                     ? json_dump(document) + "\n"
                                     : results_csv(o, stimulus, results, verdict_summary, crosstalk);
        write_text_atomically(o.output, text, "the results");
    }
    if (!o.spectrum.empty()) {
        write_text_atomically(o.spectrum, spectrum_csv(o, stimulus, results, verdict_summary), "the spectrum");
    }
    if (!o.plot.empty()) {
        const std::string title = o.recording + ": " + (listing.title.empty() ? o.recording : listing.title);
        // The picture is drawn into the temporary path, while its format is read from the name
        // asked for.
        write_atomically(o.plot, [&](const std::string& temporary) {
            draw_analysis_picture(temporary, *picture_format_of(o.plot), o.plot, title, stimulus, results,
                                  o.wrapped_phase);
        });
    }
    // A null verdict means that no limits were given. The unit goes by its device name, or by the
    // recording's name when there is none.
    write_production_outputs(o.production, document, verdict ? &*verdict : nullptr,
                             o.device.empty() ? o.recording : o.device);
}

// What makes the results meaningless, or the run incomplete: status 1, one
// line each, the last one through the program's failure.
void report_problems(const AnalyzeOptions& o, const AudioFile& audio, const std::vector<ChannelResult>& results) {
    // Called after the outputs are written, so a clipped recording or a failed channel still
    // leaves the files of what could be measured.
    std::vector<std::string> problems;
    for (const ChannelResult& r : results) {
        // The channel is named even when only one was measured, if the recording has more; a mono
        // recording's messages need no prefix.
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
    // The last problem is left for the exception: of three, two are printed here and the third is
    // thrown. The list is known not to be empty at this point.
    for (std::size_t i = 0; i + 1 < problems.size(); ++i)
        std::fprintf(stderr, "mtkit: %s: %s\n", o.recording.c_str(), problems[i].c_str());
    // Pushes out what is still buffered on standard output before the failure is reported, so that
    // the two keep their order when both streams go to one place.
    std::fflush(stdout);
    throw Failure(o.recording, problems.back());
}

// A period given by its length alone is built from the listing, in memory
// that grows with it: a recording that cannot hold two of them is refused
// before.
void check_length(const AnalyzeOptions& o, const AudioFile& audio) {
    // Halves the frames instead of doubling the length. For a length of 50000, 100000 frames give
    // 50000 and pass, 99999 give 49999 and are refused. A length of 0, meaning a stimulus file, is
    // not tested here.
    if (o.length > 0 && audio.frames / 2 < o.length) {
        throw Failure(o.recording, "holds " + std::to_string(audio.frames) + " frames, fewer than two periods of " +
                                       std::to_string(o.length) + " samples (--length): nothing can be measured");
    }
}

// All the jobs share the caller's options and stimulus by pointer, so both must outlive the
// returned list. The crosstalk bins stay empty, as there is just one stimulus.
std::vector<ChannelJob> jobs_of(const AnalyzeOptions& o, const AudioFile& audio, const MeasureStimulus& stimulus) {
    std::vector<ChannelJob> jobs;
    if (o.all_channels) {
        for (int c = 1; c <= audio.channels; ++c) jobs.push_back({c, &o, &stimulus, {}});
    } else {
        jobs.push_back({o.channel, &o, &stimulus, {}});
    }
    return jobs;
}

void analyze_with_listing(const AnalyzeOptions& o, const Listing& listing, const AudioFile& audio,
                          std::optional<std::int64_t> stimulus_start_sample, const ProductionInputs& production) {
    // The option's own range cannot know the file, so the channel is compared with the recording
    // here, before the work of building the stimulus. With --all-channels the number is not used.
    if (!o.all_channels && o.channel > audio.channels) {
        throw Failure(o.recording, "has " + std::to_string(audio.channels) + " channel(s): there is no channel " +
                                       std::to_string(o.channel));
    }
    check_length(o, audio);
    const SettledStimulus settled = within_memory(o.stimulus.empty() ? o.listing : o.stimulus, "the stimulus",
                                                  [&] { return settle_stimulus(o, listing, audio.rate_hz); });
    // The jobs point into settled, which lives to the end of this function. The false adds no
    // spectrum beyond what the outputs ask for.
    std::vector<ChannelResult> results = within_memory(o.recording, "the recording's measurement", [&] {
        return measure_channels(o, audio, jobs_of(o, audio, settled.stimulus), stimulus_start_sample, false);
    });
    // The reference first: the gains are then normalised re the golden unit's.
    take_reference(production, results);
    normalize_gains(o, results);
    const std::optional<Verdict> verdict = judge_results(production, results);
    print_summary(o, audio, settled.played ? &*settled.played : nullptr, settled.stimulus, results);
    if (verdict) print_verdict(*verdict, o.production.limits);
    const bool any_measured =
        std::any_of(results.begin(), results.end(), [](const ChannelResult& r) { return r.measurement.has_value(); });
    // With no channel measured, no output is touched, and files from an earlier run stay as they
    // are; report_problems then ends the run with the channels' errors.
    if (any_measured) write_outputs(o, audio, listing, settled.stimulus, results, production, verdict, {});
    // Throws if a channel failed or clipped, and so comes before the verdict: limits missed on a
    // clipped recording are reported as clipping.
    report_problems(o, audio, results);
    // Thrown last, when the summary, the verdict and the files are already out, so a unit that
    // fails its limits is still fully documented.
    if (verdict && !verdict->pass()) throw LimitsFailed{};
}

// A listing or a stimulus per channel: each channel measured against its
// own, all of one period and rate, and with listings per channel the
// crosstalk between every two channels.
void analyze_per_channel(const AnalyzeOptions& o, const AudioFile& audio,
                         std::optional<std::int64_t> stimulus_start_sample, const ProductionInputs& production) {
    // The larger count, since one of the two may be given once for all channels: 2 listings and 1
    // stimulus make 2.
    const std::size_t given = std::max(o.listings.size(), o.stimuli.size());
    if (given != static_cast<std::size_t>(audio.channels)) {
        throw Failure(o.recording, "has " + std::to_string(audio.channels) + " channel(s), and " +
                                       std::to_string(given) + " " +
                                       (o.listings.size() == given ? "listings" : "stimuli") +
                                       " were given: one per channel, in channel order, or one for all");
    }
    check_length(o, audio);
    // One copy of the options per channel, differing only in the listing and stimulus set below.
    // The jobs later point into this vector, so its size must not change after this.
    std::vector<AnalyzeOptions> options(given, o);
    std::vector<Listing> listings;
    std::vector<SettledStimulus> settled;
    listings.reserve(given);
    settled.reserve(given);
    for (std::size_t c = 0; c < given; ++c) {
        AnalyzeOptions& oc = options[c];
        // Replaced only when there is one per channel; a single listing or stimulus is already in
        // the copy and serves every channel.
        if (o.listings.size() > 1) oc.listing = o.listings[c];
        if (o.stimuli.size() > 1) oc.stimulus = o.stimuli[c];
        listings.push_back(read_listing(oc.listing));
        settled.push_back(within_memory(oc.stimulus.empty() ? oc.listing : oc.stimulus, "the stimulus",
                                        [&] { return settle_stimulus(oc, listings.back(), audio.rate_hz); }));
        const MeasureStimulus& first = settled.front().stimulus;
        const MeasureStimulus& mine = settled.back().stimulus;
        // Compared exactly, and channel 1 with itself, which passes. The crosstalk depends on
        // this: one channel's tone bins are used as bin numbers in another's spectrum, and a bin
        // number means the same frequency only when period and rate agree.
        if (mine.period_samples != first.period_samples || mine.rate_hz != first.rate_hz) {
            throw Failure(oc.stimulus.empty() ? oc.listing : oc.stimulus,
                          "channel " + std::to_string(c + 1) + "'s stimulus has a period of " +
                              std::to_string(mine.period_samples) + " samples at " + shortest_text(mine.rate_hz) +
                              " Hz, channel 1's " + std::to_string(first.period_samples) + " at " +
                              shortest_text(first.rate_hz) +
                              " Hz: the stimuli of one recording's channels share their period and rate");
        }
    }
    // Takes a listing per channel: with one listing for all, the channels have the same tones, and
    // what leaks from one to another cannot be told from the channel's own.
    const bool crosstalk_wanted = o.listings.size() > 1;
    std::vector<ChannelJob> jobs;
    jobs.reserve(given);
    for (std::size_t c = 0; c < given; ++c) {
        // The addresses are taken only now, when both vectors are complete, as growth would have
        // moved their elements.
        ChannelJob job{static_cast<int>(c + 1), &options[c], &settled[c].stimulus, {}};
        // What the other channels' tones put into this one is crosstalk,
        // not this channel's distortion or noise.
        for (std::size_t other = 0; other < given && crosstalk_wanted; ++other) {
            if (other == c) continue;
            const std::vector<std::int64_t>& bins = settled[other].stimulus.tone_bins;
            // With three channels, channel 2 collects the tones of channel 1 and then those of
            // channel 3. A bin that both use appears twice.
            job.crosstalk_bins.insert(job.crosstalk_bins.end(), bins.begin(), bins.end());
        }
        jobs.push_back(std::move(job));
    }
    std::vector<ChannelResult> results = within_memory(o.recording, "the recording's measurement", [&] {
        return measure_channels(o, audio, jobs, stimulus_start_sample, crosstalk_wanted);
    });
    // There is one job per channel in channel order, so result c belongs to options c and settled
    // c.
    for (std::size_t c = 0; c < given; ++c) {
        results[c].listing = options[c].listing;
        results[c].stimulus = options[c].stimulus;
        if (settled[c].played) results[c].stimulus_description = settled[c].played->description;
    }
    std::vector<CrosstalkResult> crosstalk;
    if (crosstalk_wanted) {
        for (std::size_t a = 0; a < given; ++a) {
            for (std::size_t b = 0; b < given; ++b) {
                // Both directions count, so three measured channels give six entries. A pair is
                // left out when either channel could not be measured.
                if (a == b || !results[a].measurement || !results[b].measurement) continue;
                const Crosstalk x = crosstalk_between(*results[a].measurement, settled[a].stimulus,
                                                      *results[b].measurement, settled[b].stimulus);
                crosstalk.push_back({static_cast<int>(a + 1), static_cast<int>(b + 1), x.db, x.resolved});
            }
        }
    }
    // The spectrum was measured for the crosstalk; the outputs carry it
    // only when they would have asked for it.
    if (!measure_options_of(o, audio, settled.front().stimulus, stimulus_start_sample).want_spectrum) {
        // Has to follow the crosstalk loop, which works on these measurements. The check before it
        // asks the options alone, without the crosstalk's own demand for a spectrum.
        for (ChannelResult& r : results) {
            if (r.measurement) r.measurement->spectrum.clear();
        }
    }
    // The reference first: the gains are then normalised re the golden unit's.
    take_reference(production, results);
    normalize_gains(o, results);
    const std::optional<Verdict> verdict = judge_results(production, results);
    // No single played stimulus is passed, since each channel may have its own, described in its
    // result. The first channel's stimulus stands for the period and rate that all of them were
    // checked to share.
    print_summary(o, audio, nullptr, settled.front().stimulus, results, crosstalk);
    if (verdict) print_verdict(*verdict, o.production.limits);
    const bool any_measured =
        std::any_of(results.begin(), results.end(), [](const ChannelResult& r) { return r.measurement.has_value(); });
    if (any_measured) {
        write_outputs(o, audio, listings.front(), settled.front().stimulus, results, production, verdict, crosstalk);
    }
    // As with a single listing, failed or clipped channels take precedence over missed limits, and
    // both come after the files are written.
    report_problems(o, audio, results);
    if (verdict && !verdict->pass()) throw LimitsFailed{};
}

void analyze_any(const AnalyzeOptions& o, const AudioFile& audio, std::optional<std::int64_t> stimulus_start_sample,
                 const ProductionInputs& production) {
    if (per_channel(o)) {
        analyze_per_channel(o, audio, stimulus_start_sample, production);
    } else {
        analyze_with_listing(o, read_listing(o.listing), audio, stimulus_start_sample, production);
    }
}

// The listing is read before the recording, so that its faults are
// reported first.
void run_analyze(const AnalyzeOptions& o) {
    // Both checks need only the command line, so a wrong combination or a clashing output name
    // ends the run before any file is read.
    check_command_line(o);
    check_outputs(o, true);
    if (!per_channel(o)) {
        const Listing listing = read_listing(o.listing);
        const ProductionInputs production = read_production_inputs(o.production);
        const AudioFile audio = read_recording(o.recording);
        // No start sample is passed: in a recording from a file the stimulus's onset is not known
        // and has to be found.
        analyze_with_listing(o, listing, audio, std::nullopt, production);
        return;
    }
    // Read only to bring out their faults before the recording is loaded; the contents are
    // dropped, and analyze_per_channel reads each listing again with its channel.
    for (const std::string& l : o.listings) read_listing(l);
    const ProductionInputs production = read_production_inputs(o.production);
    const AudioFile audio = read_recording(o.recording);
    analyze_per_channel(o, audio, std::nullopt, production);
}

}  // namespace

// Asks how often the options were given, not how many channels the recording has: one listing for
// a stereo file is not per channel.
bool per_channel(const AnalyzeOptions& o) { return o.listings.size() > 1 || o.stimuli.size() > 1; }

// Entry for samples already in memory. The command line's combinations are not checked here, so
// the caller must pass options that fit together. Production inputs are read here only when the
// caller hands over none.
void analyze_recording(const AnalyzeOptions& o, const AudioFile& audio,
                       std::optional<std::int64_t> stimulus_start_sample, const ProductionInputs* production) {
    check_outputs(o, false);
    if (production != nullptr) {
        analyze_any(o, audio, stimulus_start_sample, *production);
    } else {
        analyze_any(o, audio, stimulus_start_sample, read_production_inputs(o.production));
    }
}

// Translates a recording just made through the sound device into the options and audio that a file
// would have given, then takes the common path. Optional values become a flag and a number, as the
// command line leaves them.
void analyze_played_recording(const PlayedAnalysis& analysis, const LoopRecording& recording,
                              const ProductionInputs& production) {
    AnalyzeOptions o;
    o.recording = analysis.recording_name;
    o.listing = analysis.listing;
    o.stimulus = analysis.stimulus;
    o.listings = analysis.listings;
    o.stimuli = analysis.stimuli;
    o.output = analysis.output;
    o.plot = analysis.plot;
    o.order = analysis.order;
    o.products = analysis.products;
    o.latency_samples = analysis.latency_samples;
    o.normalize_at_hz = analysis.normalize_at_hz;
    o.force = analysis.force;
    // measure read every stimulus, printing its notes, before it played.
    o.notes_shown = true;
    o.spectrum = analysis.spectrum;
    o.wrapped_phase = analysis.wrapped_phase;
    o.device = analysis.device;
    o.recording_in_memory = !analysis.recorded;
    o.production = analysis.production;
    o.rate_given = analysis.rate_hz.has_value();
    o.rate_hz = analysis.rate_hz.value_or(0.0);
    o.settle_given = analysis.settle_seconds.has_value();
    o.settle_seconds = analysis.settle_seconds.value_or(0.0);
    // Every recorded channel is measured. With listings or stimuli per channel, analyze_any takes
    // the per-channel path regardless of this flag.
    o.all_channels = recording.channels.size() > 1;
    // The periods that the device answered in full: those played after
    // settling, the tail holding the response to the last of them.
    const std::int64_t settle =
        o.settle_given ? std::llround(o.settle_seconds * recording.rate_hz) : recording.period_frames;
    // Rounded down to whole periods: 10 periods of 48000 frames less 24000 frames of settling
    // leave 456000, which is 9 periods. Without a settling time one period is taken off, which
    // also leaves 9. The cap keeps the tail after the last period out of the average.
    o.periods = (recording.periods * recording.period_frames - settle) / recording.period_frames;

    AudioFile audio;
    audio.rate_hz = recording.rate_hz;
    audio.channels = static_cast<int>(recording.channels.size());
    // The frames before the stimulus are cut off, while the tail after it stays.
    audio.frames = recording.frames - recording.stimulus_start;
    // Also sets the clipping level: clip_level_of gives 1.0 for float samples.
    audio.is_float = true;
    audio.format_name = "float, recorded through " + recording.host_api + " from the stimulus's first sample";
    const auto width = static_cast<std::size_t>(audio.channels);
    const auto first = static_cast<std::size_t>(recording.stimulus_start);
    audio.samples.resize(static_cast<std::size_t>(audio.frames) * width);
    for (std::size_t c = 0; c < width; ++c) {
        const std::vector<float>& channel = recording.channels[c];
        for (std::size_t f = 0; f < static_cast<std::size_t>(audio.frames); ++f) {
            // From one vector per channel to interleaved frames: in stereo, frame 3 of the second
            // channel goes to 3 * 2 + 1 = 7. Each channel must hold all of the recording's frames,
            // since the index runs up to the last one.
            audio.samples[f * width + c] = static_cast<double>(channel[first + f]);
        }
    }
    // The recording starts at the stimulus's first sample played.
    analyze_recording(o, audio, 0, &production);
}

void add_analyze(CLI::App& app) {
    // Shared with the callback below: parsing happens after this function has returned, and the
    // options write straight into this object, so the callback's copy of the pointer must keep it
    // alive.
    auto o = std::make_shared<AnalyzeOptions>();
    CLI::App* sub = app.add_subcommand(
        "analyze",
        "Measure a device from a recording of the multitone it played: response, latency, distortion, noise");
    sub->alias("analyse");
    sub->footer(
        "The stimulus is the waveform file multitone wrote (or its export), whose period is found from its\n"
        "samples, or, with --length and --rate, the listing alone. Stimulus and listing must belong together,\n"
        "as mtkit info --listing checks them, and every listed tone must sit on a bin of the period.\n"
        "The recording (any file libsndfile reads, any channel count) must be at the stimulus's rate. It may\n"
        "hold silence or noise before and after the stimulus, or start and stop in the middle of it: the\n"
        "stimulus's onset and end are found, --settle is skipped after the onset (default one period), and the\n"
        "whole periods up to the end are checked against each other; one that disagrees beyond the noise (a\n"
        "dropout, a click, the ringing at the end) is dropped and named. The rest are averaged coherently and\n"
        "transformed, one L-point DFT, no window. Fewer than two clean periods: status 1.\n"
        "Per tone: the level (dBFS, a full-scale sine being 0 dBFS), the gain and the phase re the stimulus\n"
        "(the latency removed; also unwrapped along the tones, and the group delay), and the signal-to-noise\n"
        "ratio of the average (snr_db) and of one period (snr_period_db).\n"
        "The latency is the time from the stimulus's first sample as played to the peak of the device's\n"
        "band-limited impulse response with its minimum-phase part divided out, so that a minimum-phase\n"
        "high-pass, low-pass or shelf does not move it. With the onset in the recording it is absolute, from\n"
        "the recording's first sample; without, it is known modulo the period and given in (-L/2, L/2] (on a set\n"
        "of odd bins a half-period delay and an inversion look alike); --latency gives it by hand.\n"
        "The clock offset of the recorder (ppm; positive: the recorder's clock is fast) is estimated from the\n"
        "tones and compensated by resampling; beyond 1000 ppm it is refused.\n"
        "Distortion is the power in the bins of harmonics and intermodulation products up to --order (also by\n"
        "order), noise the rest and the spread between periods, each re the total tone power (dB); the noise\n"
        "also per bin of one period and of the average (dBFS). The summary goes to standard output; -o writes\n"
        ".csv (# summary lines, then a row per tone, and per product with --products) or .json (the same\n"
        "fields, per channel under \"channels\", and with one channel also at the top level). Non-finite\n"
        "numbers are null in JSON, inf or -inf in CSV.\n"
        "Status 1: too few clean periods, a silent recording, a recording without the stimulus's tones, a\n"
        "channel it lacks, a stimulus and listing that do not belong together, a listed tone off the bins, a\n"
        "rate mismatch; and a clipped recording (samples at full scale), whose results are written with a\n"
        "warning naming how many samples are clipped.");
    sub->add_option("RECORDING", o->recording, "The recording: an audio file (WAV, FLAC, AIFF, W64, CAF...)")
        ->required();
    sub->add_option("--listing", o->listings,
                    "Component listing (.daf) of the stimulus; once per channel, in channel order, for a stimulus "
                    "per channel (crosstalk)")
        ->required()
        ->allow_extra_args(false)  // one file an occurrence, so that the recording may follow
        ->type_name("LIST");
    CLI::Option* stimulus = sub->add_option("--stimulus", o->stimuli,
                                            "The stimulus as played: a waveform file multitone wrote, or its export; "
                                            "once, or once per channel")
                                ->allow_extra_args(false)
                                ->type_name("WAVEFILE");
    CLI::Option* length = sub->add_option("--length", o->length,
                                          "Without --stimulus: its period L in samples (multitone's /L); needs --rate")
                              ->type_name("L")
                              ->check(whole_from(4, std::int64_t{1} << 30));
    CLI::Option* rate =
        sub->add_option("--rate", o->rate_hz,
                        "The stimulus's rate in Hz (for a binary file, whose header holds a class only)")
            ->type_name("HZ")
            ->check(positive_real_to(max_rate_hz, "Hz"));
    CLI::Option* level = sub->add_option("--absolute-level", o->absolute_level_dbfs,
                                         "With --length: the level of 1 V (0 dB in a dB list) as multitone's /A or its "
                                         "report gives it (default 0 dBFS)")
                             ->type_name("DBFS")
                             ->check(real_from(-max_level_db, max_level_db, "dBFS"));
    // Rules out giving both; that at least one is given is left to check_command_line.
    stimulus->excludes(length);
    level->needs(length);
    CLI::Option* channel = sub->add_option("--channel", o->channel, "The channel to measure, from 1 (default 1)")
                               ->type_name("N")
                               ->check(whole_from(1, 1024));
    CLI::Option* all = sub->add_flag("--all-channels", o->all_channels, "Measure every channel");
    channel->excludes(all);
    CLI::Option* settle = sub->add_option("--settle", o->settle_seconds,
                                          "Seconds skipped at the start while the device settles (default: one period)")
                              ->type_name("SECONDS")
                              ->check(real_from(0, max_seconds, "seconds"));
    // The lower limit of 2 matches the measurement's need for two clean periods.
    sub->add_option("--periods", o->periods, "Use at most N whole periods after settling, N >= 2 (default: all)")
        ->type_name("N")
        ->check(whole_from(2, std::int64_t{1} << 40));
    sub->add_option("--order", o->order, "Highest order of the products counted as distortion, 1 to 50 (default 5)")
        ->type_name("N")
        ->check(whole_from(1, 50));
    sub->add_flag("--products", o->products, "Also list every product bin (frequency, order, level)");
    sub->add_option("--latency", o->latency_samples,
                    "The device's latency in samples, by hand: the phases are given re it")
        ->type_name("SAMPLES")
        ->check(CLI::Validator(
            [](std::string& text) {
                // An empty string means accepted. std::stod also parses "inf" and "nan", hence the
                // test for a finite value, and it throws on text that does not start with a number
                // or is out of range.
                try {
                    return std::isfinite(std::stod(text)) ? std::string() : std::string("must be a finite number");
                } catch (const std::exception&) {
                    return std::string("must be a number");
                }
            },
            ""));
    sub->add_option("--normalize-at", o->normalize_at_hz, "Give the gains re the tone nearest HZ")
        ->type_name("HZ")
        ->check(positive_real_to(max_frequency_hz, "Hz"));
    sub->add_option("--spectrum", o->spectrum,
                    "Write every bin of the average to FILE.csv: frequency, level, class (tone, product, noise)")
        ->type_name("FILE")
        ->check(extension_check("the spectrum file", {".csv"}, ".csv"));
    sub->add_flag("--wrapped-phase", o->wrapped_phase,
                  "Draw the phase wrapped into (-180, 180] degrees instead of unwrapped");
    sub->add_flag("--force", o->force,
                  "Use a stimulus waveform file the reader noted something about (damaged, or not as the generator "
                  "writes it)");
    sub->add_option("-o,--output", o->output, "Write the results to FILE.csv or FILE.json")
        ->type_name("FILE")
        ->check(extension_check("the results file", {".csv", ".json"}, ".csv or .json"));
    sub->add_option("--plot", o->plot,
                    "Draw gain and phase above the spectrum of distortion and noise: FILE.png or .svg")
        ->type_name("FILE")
        ->check(extension_check("the picture", {".png", ".svg"}, ".png or .svg"));
    add_production_options(*sub, o->production);
    // Runs once the subcommand has been parsed. Whether an option was given can be asked only of
    // its count, as the bound fields hold their defaults otherwise; the flags must be set before
    // run_analyze reads them.
    sub->callback([o, rate, settle, channel]() {
        o->rate_given = rate->count() > 0;
        o->settle_given = settle->count() > 0;
        o->channel_given = channel->count() > 0;
        // The first of each list also fills the single field, which the code for one listing uses
        // and which the per-channel copies start from.
        o->listing = o->listings.empty() ? std::string() : o->listings.front();
        o->stimulus = o->stimuli.empty() ? std::string() : o->stimuli.front();
        run_analyze(*o);
    });
}
}  // namespace multitone::mtkit
