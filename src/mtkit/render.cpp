// mtkit render: a component list straight to a standard audio file, with
// periods of up to 2^20 samples, and its listing.
#include "design/render.h"

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analysis/periodic.h"
#include "base/errors.h"
#include "base/number_text.h"
#include "input/component_list_text.h"
#include "mtkit/common.h"
#include "mtkit/option_checks.h"
#include "mtkit/placement_options.h"
#include "platform/dos_file.h"
#include "platform/paths.h"
#include "synth/listing.h"
#include "wavefile/audio_writer.h"

namespace multitone::mtkit {

namespace {

// Renders one period of a component list, writes it one or more times to an audio file, and can
// write the listing of the tones as placed. add_render binds the command line to a shared
// RenderOptions, and the subcommand's callback passes that to run_render. There the options and
// paths are checked first, then the list is parsed, the period rendered and the file planned, and
// only then is anything written. One RenderedPeriod feeds the audio samples, the listing and the
// figures reported at the end, so the three agree.
struct RenderOptions {
    std::string input;
    std::string output;
    std::string listing;
    PlacementOptions placement;
    std::optional<double> margin_db;
    std::optional<double> absolute_level_dbfs;
    std::string format = "pcm24";
    std::optional<long> repeat;
    std::optional<double> seconds;
    bool loop = false;
};

// The rate of the file: an audio file holds a whole number of Hz, so a
// rate with a fraction would play every tone off its listed frequency.
std::int32_t file_rate_of(long double rate_hz) {
    // The comparison stays in long double, so a small fraction is not rounded away before it is
    // tested: 44100.5 has the floor 44100 and is refused. A NaN differs from its own floor and is
    // refused too.
    if (rate_hz != std::floor(rate_hz) || rate_hz > max_rate_hz) {
        throw CLI::ValidationError("--rate", "an audio file holds a whole number of Hz up to " +
                                                 shortest_text(max_rate_hz) + ", and " +
                                                 significant_text(static_cast<double>(rate_hz), 12) + " is not one");
    }
    return static_cast<std::int32_t>(rate_hz);
}

// The listing as the generator writes it (its own writer: DOS text, one
// line per tone with the frequency it received, a closing byte 26).
void write_listing(const std::string& path, const ComponentListText& list, const RenderedPeriod& period) {
    // The work is done on a temporary name, but each Failure below names path, the file the user
    // asked for.
    write_atomically(path, [&](const std::string& temporary) {
        try {
            OutputFile file;
            if (!file.create(temporary, FileMode::text)) {
                throw Failure(path, std::string("cannot write the listing: ") + std::strerror(errno),
                              ErrorKind::system);
            }
            // A list with a component line had a line end behind its title.
            write_listing_title(file, list.title + "\n");
            // The lines come from the rendered period, not from the list, because only the period
            // knows which frequency each tone was given.
            for (const RenderedComponent& c : period.components) {
                write_listing_line(file, c.frequency_hz, c.amplitude, c.phase_deg);
            }
            end_listing(file);
            // Closed inside the try, so that a FatalError from the close is reworded below just
            // like one from a write.
            file.close();
        } catch (const FatalError& e) {
            // The writer's detail ends with the system's reason.
            const std::size_t colon = e.detail.rfind(": ");
            // The last ": " is looked for, so "a: b: No space left" becomes "No space left". A
            // detail without one is used whole.
            const std::string reason = colon == std::string::npos ? e.detail : e.detail.substr(colon + 2);
            throw Failure(path, "cannot write the listing: " + reason, ErrorKind::system);
        }
    });
}

// An amplitude ratio in dB, hence the factor 20: a ratio of 0.5 gives -6.021. The ratio must be
// above zero, since the logarithm of 0 is minus infinity.
std::string db_text(double ratio) { return fixed_text(20.0 * std::log10(ratio), 3, ZeroSign::drop); }

void run_render(const RenderOptions& o) {
    const PlacementSettings placement = placement_of(o.placement);
    const std::int32_t rate = file_rate_of(placement.sample_rate_hz);
    // Checked before the list is read, since an output that is also the input would replace the
    // user's list.
    refuse_output_on_inputs(o.output, {o.input});
    if (!o.listing.empty()) refuse_output_on_inputs(o.listing, {o.input});
    const std::optional<AudioContainer> found = audio_container_of_extension(extension_of(o.output));
    if (!found) {
        throw CLI::ValidationError("--output", "the output's extension must be .wav, .flac, .aiff, .w64 or .caf (\"" +
                                                   o.output + "\" has \"" + extension_of(o.output) + "\")");
    }
    const AudioContainer container = *found;
    // The listing is written after the audio, so with one target for both it would replace the
    // audio file just made.
    if (!o.listing.empty() && same_target(o.listing, o.output)) {
        throw Failure(o.listing, "is the same file as the audio file \"" + o.output + "\"");
    }

    const ComponentListText list =
        blaming(o.input, [&] { return parse_component_list_text(read_component_list(o.input)); });
    RenderSettings settings;
    settings.sample_rate_hz = placement.sample_rate_hz;
    settings.cycle_length = placement.cycle_length;
    settings.round_frequencies = placement.round_frequencies;
    settings.absolute_level_dbfs = o.absolute_level_dbfs;
    // The default margin is set even when an absolute level is given. The command line refuses the
    // two options together, so a margin that the user typed never meets an absolute level here.
    settings.margin_db = o.margin_db.value_or(1.0);
    const RenderedPeriod period = within_memory(
        o.input, "its period", [&] { return blaming(o.input, [&] { return render_period(list, settings); }); });

    const std::int64_t L = placement.cycle_length;
    double repetitions_wanted = static_cast<double>(o.repeat.value_or(1));
    // Rounds the time up to whole periods: 10 s at 48000 Hz with L = 32768 is 14.65 periods, so
    // 15. The 1e-9 keeps a quotient that lands a hair above a whole number from costing one more
    // period, and the maximum with 1 keeps a tiny time from giving none.
    if (o.seconds) repetitions_wanted = std::max(1.0, std::ceil(*o.seconds * rate / static_cast<double>(L) - 1e-9));
    // Multiplied as double, so that a huge request reaches the limit test below instead of
    // overflowing an integer. The casts to int64 further down depend on that test having passed.
    const double total_frames = repetitions_wanted * static_cast<double>(L);
    if (total_frames > static_cast<double>(max_frames)) {
        throw Failure(o.output, "more than 2^31 - 1 frames asked for (" + shortest_text(total_frames) + ")");
    }
    AudioWriteSettings write;
    write.container = container;
    write.encoding = o.format == "float32" ? AudioEncoding::float32 : AudioEncoding::pcm24;
    write.rate_hz = rate;
    write.repetitions = static_cast<std::int64_t>(repetitions_wanted);
    write.loop = o.loop;
    const auto total = static_cast<std::int64_t>(total_frames);
    // Progress is shown only for long files and only when standard error is a terminal, so that a
    // log file does not collect it.
    FramesProgress progress("render", total >= progress_frames && isatty(fileno(stderr)) != 0);
    // Holds a reference to the local progress object, so write must not be used after this
    // function returns.
    write.progress = [&progress](std::int64_t done, std::int64_t all) { progress.show(done, all); };
    // Planned before write_atomically runs, so that a combination the plan refuses fails before a
    // temporary file is asked for. The plan also tells the report whether the file became RF64.
    const AudioWritePlan plan = blaming(o.output, [&] { return plan_audio_write(write, L); });

    within_memory(o.output, "writing it", [&] {
        write_atomically(o.output, [&](const std::string& temporary) {
            // Blames o.output rather than the temporary, a name that would mean nothing to the
            // user.
            blaming(o.output, [&] {
                if (write.encoding == AudioEncoding::float32) {
                    // The span is made inside the call on purpose: whatever float_samples_of
                    // returns lives until the call ends, whereas a span kept in a variable could
                    // outlast its samples.
                    write_audio_file(temporary, write, std::span<const float>(float_samples_of(period)));
                } else {
                    write_audio_file(temporary, write, std::span<const std::int32_t>(counts_of(period)));
                }
            });
        });
    });
    // Written last, so a failed audio write leaves no new listing behind. A failed listing does
    // leave the finished audio file in place.
    if (!o.listing.empty()) write_listing(o.listing, list, period);

    // What was written, on standard error: this verb's job is the file.
    const double full_scale = static_cast<double>(dbfs_reference_counts);
    // Peak and RMS are both taken before scaling, as the scale would cancel out of their quotient.
    const double crest = crest_factor(period.true_peak, period.rms);
    const std::size_t tones = period.components.size();
    // The remark on rounding up appears only when the file is really longer than asked: the 15
    // periods above last 10.24 s against 10 s. The factor 1 + 1e-12 keeps rounding error alone
    // from triggering it.
    std::string report = "mtkit: wrote " + o.output + ": " + audio_container_name(container, plan.rf64) + ", " +
                         o.format + ", 1 channel, " + std::to_string(rate) + " Hz, " + std::to_string(total) +
                         " samples (" + std::to_string(write.repetitions) + " period" +
                         (write.repetitions == 1 ? "" : "s") + " of " + std::to_string(L) + "), " +
                         significant_text(total_frames / rate, 6) + " s" +
                         (o.seconds && total_frames / rate > *o.seconds * (1 + 1e-12)
                              ? " (--seconds " + shortest_text(*o.seconds) + " rounded up to whole periods)"
                              : "") +
                         (o.loop ? ", looped over samples 0 to " + std::to_string(L - 1) : "") + "\n";
    // The spacing of the bins is the rate over the period: 48000 / 32768 = 1.46484375 Hz.
    report += "  " + std::to_string(tones) + " tone" + (tones == 1 ? "" : "s") + " on bins " +
              significant_text(static_cast<double>(placement.sample_rate_hz) / static_cast<double>(L), 9) + " Hz apart";
    if (period.occupied_bin_components > 0) {
        report += "; " + std::to_string(period.occupied_bin_components) +
                  " placed in a bin another already holds (their sines add)";
    }
    // The peak is in input units, so it is multiplied by the scale to get counts and then divided
    // by the dBFS reference. The headroom line below is measured from 8388607 counts instead, so
    // the two need not add up to exactly 0.
    report += "\n  true peak       " + db_text(period.true_peak * static_cast<double>(period.scale) / full_scale) +
              " dBFS at sample " + fixed_text(period.true_peak_time_samples, 4) + " (exact, from the tones)\n";
    report += "  headroom        " + fixed_text(period.headroom_db, 3, ZeroSign::drop) + " dB below 8388607 counts\n";
    // The scale is the number of counts per input unit, so its ratio to full scale is the level of
    // an amplitude of 1, which is 0 dB in a list given in dB.
    report += "  1 input unit    " + db_text(static_cast<double>(period.scale) / full_scale) + " dBFS" +
              (list.amplitude_in_db ? " (0 dB of the list)" : "") + "\n";
    report += "  crest factor    " + fixed_text(crest, 4) + " (" + db_text(crest) + " dB)\n";
    if (!o.listing.empty()) report += "mtkit: wrote " + o.listing + ": the listing\n";
    // Printed after both files are in place, so it does not announce a file whose writing failed.
    std::fputs(report.c_str(), stderr);
}

}  // namespace

// The options live in a shared_ptr because CLI11 keeps references to the fields and fills them
// during parsing, after this function has returned. The copy held by the callback keeps them alive
// until then.
void add_render(CLI::App& app) {
    auto o = std::make_shared<RenderOptions>();
    CLI::App* sub = app.add_subcommand(
        "render", "Render a component list straight to a standard audio file, with periods up to 1048576 samples");
    sub->footer(
        "Every tone is placed as multitone places it (--rate, --length, --truncate as its /R, /L, /T, but\n"
        "L up to 1048576) and summed as multitone sums it, in 80 bits with the correctly rounded sine.\n"
        "The level comes from the exact continuous true peak of the tones: --margin DB puts it DB below\n"
        "full scale (8388607 counts; default 1), --absolute-level DBFS puts 1 V (0 dB of a list in dB)\n"
        "there, as multitone's /A, refusing a level that would clip. With --absolute-level and L up to\n"
        "8192, the samples are multitone's counts.\n"
        "The container comes from OUT's extension: .wav (RIFF WAVE; RF64 beyond 4 GiB), .flac, .aiff, .w64,\n"
        "or .caf. pcm24 writes the rounded counts; float32 the samples rounded once to float (1 = 8388608\n"
        "counts). --repeat and --seconds write whole periods (--seconds rounds up to the next one).\n"
        "--loop writes a forward loop over the first period where the container holds one: .wav (smpl\n"
        "chunk) and .aiff (MARK and INST chunks); .flac, .w64, .caf and RF64 are refused before writing.\n"
        "--listing writes the listing as multitone writes it: the frequency every tone received.\n"
        "What was written is reported on standard error.");
    sub->add_option("LIST", o->input, "The component list to render")->type_name("LIST.dat")->required();
    sub->add_option("-o,--output", o->output, "The audio file to write")->type_name("OUT.wav")->required();
    sub->add_option("--listing", o->listing, "Also write the listing of the placed tones")->type_name("OUT.daf");
    add_placement_options(*sub, o->placement);
    CLI::Option* margin =
        sub->add_option("--margin", o->margin_db, "The true peak this far below full scale, in dB (default 1)")
            ->type_name("DB")
            ->check(real_from(0, max_level_db, "dB"));
    CLI::Option* level = sub->add_option("--absolute-level", o->absolute_level_dbfs,
                                         "1 V (0 dB of a list in dB) at this level, as multitone's /A")
                             ->type_name("DBFS")
                             ->check(real_from(-max_level_db, 0, "dBFS"));
    // Both options fix the one scale of the period, so only one may be given.
    margin->excludes(level);
    sub->add_option("--format", o->format, "Sample encoding: pcm24 (default) or float32")
        ->check(CLI::IsMember({"pcm24", "float32"}));
    CLI::Option* repeat = sub->add_option("--repeat", o->repeat, "Write the period N times")
                              ->type_name("N")
                              ->check(whole_from(1, max_frames));
    CLI::Option* seconds = sub->add_option("--seconds", o->seconds, "Write whole periods lasting at least S seconds")
                               ->type_name("S")
                               ->check(positive_real_to(max_frames, "seconds"));
    // Both set the number of periods; run_render would let --seconds win without a word if they
    // could be combined.
    repeat->excludes(seconds);
    sub->add_flag("--loop", o->loop,
                  "Add a loop over the first period (.wav: smpl chunk; .aiff: MARK and INST; other containers are "
                  "refused)");
    sub->callback([o] { run_render(*o); });
}

}  // namespace multitone::mtkit
