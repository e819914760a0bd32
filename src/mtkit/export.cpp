// mtkit export: a waveform file of either format to a standard audio file.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "analysis/periodic.h"
#include "base/number_text.h"
#include "mtkit/common.h"
#include "mtkit/option_checks.h"
#include "platform/paths.h"
#include "wavefile/audio_writer.h"

namespace multitone::mtkit {

namespace {

struct ExportOptions {
    std::string input;
    std::string output;
    std::string format = "pcm24";
    bool dither = false;
    std::optional<double> rate_hz;
    std::optional<long> repeat;
    std::optional<double> seconds;
    bool loop = false;
    bool force = false;
};

struct Container {
    const char* extension;
    AudioContainer container;
};

constexpr Container containers[] = {
    {".wav", AudioContainer::wav},  {".flac", AudioContainer::flac}, {".aiff", AudioContainer::aiff},
    {".aif", AudioContainer::aiff}, {".w64", AudioContainer::w64},   {".caf", AudioContainer::caf},
};

AudioContainer container_of(const std::string& output) {
    const std::string ext = extension_of(output);
    for (const Container& c : containers) {
        if (ext == c.extension) return c.container;
    }
    throw CLI::ValidationError("OUT", "the output's extension must be .wav, .flac, .aiff, .w64 or .caf (\"" + output +
                                          "\" has \"" + ext + "\")");
}

AudioEncoding encoding_of(const std::string& format) {
    return format == "float32" ? AudioEncoding::float32
           : format == "pcm16" ? AudioEncoding::pcm16
                               : AudioEncoding::pcm24;
}

void run_export(const ExportOptions& o) {
    const AudioContainer container = container_of(o.output);
    if (o.dither && o.format != "pcm16")
        throw CLI::ValidationError("--dither", "dither applies to --format pcm16 only");
    refuse_output_on_inputs(o.output, {o.input});
    const WaveformData w = read_waveform(o.input);
    check_reader_notes(w, o.input, o.force);
    if (w.samples.empty()) throw Failure(o.input, "the file holds no samples");
    std::string note;
    const std::int32_t rate = *rate_of(w, o.rate_hz, true, o.input, &note);
    say_rate_note(o.input, note);

    // The count of repetitions stays a real until it is known to fit.
    double repetitions_wanted = static_cast<double>(o.repeat.value_or(1));
    if (o.seconds) {
        const double wanted = *o.seconds * rate / static_cast<double>(w.samples.size());
        repetitions_wanted = std::max(1.0, std::ceil(wanted - 1e-9));
    }
    const double total_frames = repetitions_wanted * static_cast<double>(w.samples.size());
    if (total_frames > static_cast<double>(max_frames)) {
        throw Failure(o.output, "more than 2^31 - 1 frames asked for (" + shortest_text(total_frames) + ")");
    }
    const auto repetitions = static_cast<long>(repetitions_wanted);
    if ((repetitions > 1 || o.loop) && !o.force) {
        const PeriodResult period = find_period(w.samples);
        if (!period.whole_periods) {
            throw Failure(o.input, "holds " + std::to_string(w.samples.size()) +
                                       " samples, not a whole number of its " + std::to_string(period.period_samples) +
                                       "-sample period, so a repetition or loop would not be seamless (--force "
                                       "writes it anyway)");
        }
    }
    AudioWriteSettings settings;
    settings.container = container;
    settings.encoding = encoding_of(o.format);
    settings.dither = o.dither;
    settings.rate_hz = rate;
    settings.repetitions = repetitions;
    settings.loop = o.loop;
    const auto total = static_cast<std::int64_t>(total_frames);
    FramesProgress progress("export", total >= progress_frames && isatty(fileno(stderr)) != 0);
    settings.progress = [&progress](std::int64_t done, std::int64_t all) { progress.show(done, all); };
    const AudioWritePlan plan =
        blaming(o.output, [&] { return plan_audio_write(settings, static_cast<std::int64_t>(w.samples.size())); });
    if (plan.rf64) {
        std::fprintf(stderr,
                     "mtkit: %s: %s bytes of samples pass RIFF WAVE's 32-bit sizes: written as RF64, its 64-bit "
                     "form\n",
                     o.output.c_str(), std::to_string(plan.data_bytes).c_str());
    }
    within_memory(o.output, "writing it", [&] {
        write_atomically(o.output, [&](const std::string& temporary) {
            blaming(o.output, [&] { write_audio_file(temporary, settings, w.samples); });
        });
    });
}

}  // namespace

void add_export(CLI::App& app) {
    auto o = std::make_shared<ExportOptions>();
    CLI::App* sub = app.add_subcommand("export", "Write a waveform file (binary or text) as a standard audio file");
    sub->footer(
        "The container comes from OUT's extension: .wav (RIFF WAVE), .flac, .aiff, .w64, .caf.\n"
        "pcm24 and float32 keep every sample exactly (float: count / 8388608); pcm16 rounds count / 256.\n"
        "The rate: a text waveform file states it. A binary file keeps only a rate class: --rate when\n"
        "given (refused when it contradicts the class), else the one standard rate (8000, 44100 or\n"
        "48000 Hz) the class holds, else an error asking for --rate.\n"
        "Repeating or looping needs a file of whole periods, as mtkit info finds them (--force overrides).\n"
        "A .wav file whose samples pass 4 GiB is written as RF64 (64-bit RIFF WAVE); AIFF is refused there.");
    sub->add_option("IN", o->input, "Waveform file (.wav binary or .waa text, told apart by content)")->required();
    sub->add_option("OUT", o->output, "Audio file to write")->required();
    sub->add_option("--format", o->format, "Sample encoding: pcm24 (default), float32 or pcm16")
        ->check(CLI::IsMember({"pcm24", "float32", "pcm16"}));
    sub->add_flag("--dither", o->dither, "With pcm16: add triangular (TPDF) dither before rounding");
    sub->add_option("--rate", o->rate_hz, "Sample rate in Hz (for a binary file, whose header holds a class only)")
        ->check(positive_real_to(max_rate_hz, "Hz"));
    CLI::Option* repeat =
        sub->add_option("--repeat", o->repeat, "Write the samples N times")->check(whole_from(1, max_frames));
    CLI::Option* seconds = sub->add_option("--seconds", o->seconds, "Write the samples often enough to last S seconds")
                               ->check(positive_real_to(max_frames, "seconds"));
    repeat->excludes(seconds);
    sub->add_flag("--loop", o->loop, "Add a loop over one repetition (RIFF smpl chunk, AIFF instrument)");
    sub->add_flag("--force", o->force,
                  "Repeat or loop a file that does not hold whole periods; use one the reader noted something about");
    sub->callback([o] { run_export(*o); });
}

}  // namespace multitone::mtkit
