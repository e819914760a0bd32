// mtkit export: a waveform file of either format to a standard audio file.
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "analysis/periodic.h"
#include "base/number_text.h"
#include "mtkit/common.h"
#include "mtkit/option_checks.h"
#include "platform/paths.h"
#include "wavefile/audio_file.h"
#include "wavefile/audio_writer.h"
#include "wavefile/file_kind.h"

namespace multitone::mtkit {

namespace {

// Turns one or more waveform or mono audio files into one audio file, each input becoming a
// channel of 24-bit counts. The parsed options reach run_export, which checks the command line,
// reads every input with its rate and period, settles one common length and a number of
// repetitions, and plans the write. Only then are the channels tiled, interleaved and written
// through a temporary file. Just one repetition is held in memory; the writer gets the count of
// repetitions beside it. Errors of usage are CLI::ValidationError, while trouble with a file's
// content is a Failure naming that file.
struct ExportOptions {
    std::vector<std::string> inputs;
    std::string output;
    std::string format = "pcm24";
    bool dither = false;
    std::optional<double> rate_hz;
    std::optional<long> repeat;
    std::optional<double> seconds;
    bool loop = false;
    bool force = false;
};

// The extension alone decides the container. An unknown one is an error of usage, and since
// run_export calls this first, it is reported before any input is opened.
AudioContainer container_of(const std::string& output) {
    const std::string ext = extension_of(output);
    if (const std::optional<AudioContainer> found = audio_container_of_extension(ext)) return *found;
    throw CLI::ValidationError("OUT", "the output's extension must be .wav, .flac, .aiff, .w64 or .caf (\"" + output +
                                          "\" has \"" + ext + "\")");
}

// Any name other than float32 and pcm16 gives pcm24, so a new format needs a branch here as well
// as an entry in the --format check.
AudioEncoding encoding_of(const std::string& format) {
    return format == "float32" ? AudioEncoding::float32
           : format == "pcm16" ? AudioEncoding::pcm16
                               : AudioEncoding::pcm24;
}

// One input of an export, which becomes one channel of the output: its
// 24-bit counts, its rate and its period.
struct ExportInput {
    // Both readers fill the file, rate and counts, but the period is set only by read_input, once
    // the counts are known not to be empty.
    std::string file;
    std::vector<std::int32_t> counts;
    std::int32_t rate_hz = 0;
    std::string rate_note;  // a class's standard rate taken, said once for all inputs it concerns
    PeriodResult period;
};

// Only a regular file is looked into first: a pipe's bytes would be gone
// for the reader.
bool is_audio_file(const std::string& path) {
    struct stat st {};
    // A path that cannot be examined also counts as no audio file, so the waveform reader opens it
    // and reports the failure.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::ifstream in(path, std::ios::binary);
    std::string beginning(4096, '\0');
    in.read(beginning.data(), static_cast<std::streamsize>(beginning.size()));
    // A file shorter than 4096 bytes leaves the rest of the buffer zero. Cutting it to what was
    // read keeps that padding out of the decision on the kind.
    beginning.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return file_kind_of(beginning) == FileKind::audio;
}

// An audio file as an input: one channel whose samples are 24-bit counts
// exactly (an export in pcm24 or float32, or fewer bits), for export writes
// counts and would otherwise change them.
ExportInput read_audio_input(const std::string& path, std::optional<double> rate_hz) {
    // The inner wrapper gives a library error the file's name; memory running out is not such an
    // error, passes through it and is named by the outer one.
    const AudioFile a =
        within_memory(path, "its samples", [&] { return blaming(path, [&] { return read_audio_file(path); }); });
    if (a.channels != 1) {
        throw Failure(path, "has " + std::to_string(a.channels) +
                                " channels: each input is one channel of the output (channel i from input i)");
    }
    // A rate of 44100.5 is refused here, and so is a NaN, which is unequal to its own floor. What
    // passes is whole and in range, so the cast to 32 bits below is exact.
    if (a.rate_hz != std::floor(a.rate_hz) || a.rate_hz < 1 || a.rate_hz > max_rate_hz) {
        throw Failure(path, "its rate of " + shortest_text(a.rate_hz) + " Hz is no whole number of Hz in range");
    }
    // The rate has to match exactly: export does not resample, so --rate can only confirm what an
    // audio file states.
    if (rate_hz && *rate_hz != a.rate_hz) {
        throw Failure(path, "the file states a rate of " + shortest_text(a.rate_hz) + " Hz, not the " +
                                shortest_text(*rate_hz) + " Hz of --rate");
    }
    ExportInput in;
    in.file = path;
    in.rate_hz = static_cast<std::int32_t>(a.rate_hz);
    in.counts.reserve(a.samples.size());
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        // Scales from full scale 1 to counts of 8388608 and demands a whole number. A sample of
        // 0.5 gives 4194304, and a 16-bit sample k / 32768 gives k * 256. The range is half open:
        // -1.0 gives -8388608 and is taken, while +1.0 gives 8388608, one beyond the largest
        // 24-bit count, and is refused. The condition is written as a negation so that a NaN, for
        // which every comparison is false, is refused too.
        const double c = a.samples[i] * dbfs_reference_counts;
        if (!(c == std::nearbyint(c) && c >= -dbfs_reference_counts && c < dbfs_reference_counts)) {
            throw Failure(path, "sample " + std::to_string(i) + " (" + shortest_text(a.samples[i]) +
                                    " of full scale) is no 24-bit count, and export keeps every sample as a 24-bit "
                                    "count: only files of 24 bits or fewer (or floats holding such counts) are taken");
        }
        in.counts.push_back(static_cast<std::int32_t>(c));
    }
    return in;
}

ExportInput read_input(const std::string& path, const ExportOptions& o) {
    ExportInput in;
    if (is_audio_file(path)) {
        in = read_audio_input(path, o.rate_hz);
    } else {
        const WaveformData w = read_waveform(path);
        // Runs before the samples are used, so that a file with notes stops the export unless
        // --force turns them into warnings.
        check_reader_notes(w, path, o.force);
        in.file = path;
        // With `required` true, rate_of throws when it cannot settle a rate, so its result can be
        // dereferenced without a test.
        in.rate_hz = *rate_of(w, o.rate_hz, true, path, &in.rate_note);
        in.counts = w.samples;
    }
    // Later steps divide by the sample count: the tiling takes an index modulo it, and a length of
    // zero would make the common multiple zero.
    if (in.counts.empty()) throw Failure(path, "the file holds no samples");
    in.period = find_period(in.counts);
    return in;
}

// Gives the reason as a phrase that follows the file's name in a Failure. `why` names the
// operation that needs whole periods, so that tiling and repeating or looping share one wording.
std::string not_whole_text(const ExportInput& in, const std::string& why) {
    return "holds " + std::to_string(in.counts.size()) + " samples, not a whole number of its " +
           std::to_string(in.period.period_samples) + "-sample period, so " + why +
           " would not be seamless (--force writes it anyway)";
}

// The longest stretch of whole repetitions that inputs of different
// lengths are tiled into, a frame of every channel in memory.
constexpr std::int64_t longest_common_length = std::int64_t{1} << 24;

// The channels' length in one repetition of the output: the inputs' when
// they share it, else (with --repeat or --seconds) the least common
// multiple of their lengths, each input holding whole periods.
std::int64_t common_length(const std::vector<ExportInput>& inputs, const ExportOptions& o) {
    const auto first = static_cast<std::int64_t>(inputs.front().counts.size());
    const bool same = std::all_of(inputs.begin(), inputs.end(), [&](const ExportInput& in) {
        return static_cast<std::int64_t>(in.counts.size()) == first;
    });
    // A single input, or inputs of equal length, return here. Whole periods are therefore not
    // asked for yet, and longest_common_length does not limit them.
    if (same) return first;
    // The search cannot come back empty-handed, since at least one length differs from the first;
    // that pair of files serves as the example in both messages.
    const ExportInput& other = *std::find_if(inputs.begin(), inputs.end(), [&](const ExportInput& in) {
        return static_cast<std::int64_t>(in.counts.size()) != first;
    });
    const std::string lengths = inputs.front().file + " holds " + std::to_string(first) + " samples and " + other.file +
                                " " + std::to_string(other.counts.size());
    if (!o.repeat && !o.seconds) {
        throw Failure(o.output, lengths +
                                    ": the channels of one file are equally long (--repeat or --seconds repeat each "
                                    "input to a common length of whole periods)");
    }
    // The common length grows input by input as a least common multiple. Lengths of 8192 and 12288
    // give 24576, which is three runs of the first and two of the second.
    std::int64_t length = 1;
    for (const ExportInput& in : inputs) {
        if (!in.period.whole_periods && !o.force)
            throw Failure(in.file, not_whole_text(in, "repeating it to a common length"));
        length = std::lcm(length, static_cast<std::int64_t>(in.counts.size()));
        // Tested after every input and not once at the end, so that each further multiple starts
        // from at most 2^24 and the running length stays small.
        if (length > longest_common_length) {
            throw Failure(o.output, lengths + ": whole repetitions of every input meet only after more than " +
                                        std::to_string(longest_common_length) +
                                        " samples; give inputs whose lengths divide a common one");
        }
    }
    return length;
}

// The inputs tiled to `length` frames and interleaved, channel i from
// input i.
std::vector<std::int32_t> interleaved(const std::vector<ExportInput>& inputs, std::int64_t length) {
    std::vector<std::int32_t> frames;
    frames.reserve(static_cast<std::size_t>(length) * inputs.size());
    // The order is frame by frame, with one sample of every channel in each. The modulo restarts a
    // shorter input: with lengths 2 and 3 tiled to 6, frame 4 holds sample 0 of the first and
    // sample 1 of the second.
    for (std::int64_t t = 0; t < length; ++t) {
        for (const ExportInput& in : inputs)
            frames.push_back(in.counts[static_cast<std::size_t>(t) % in.counts.size()]);
    }
    return frames;
}

// What the export wrote, on standard error: the file, its format, the
// channels, the rate, the samples, the periods and the duration.
std::string written_text(const ExportOptions& o, const AudioWriteSettings& settings, const AudioWritePlan& plan,
                         const std::vector<ExportInput>& inputs, std::int64_t length) {
    // `length` is one repetition, so this is the total in each channel and not the number of
    // samples over all channels.
    const std::int64_t frames = length * settings.repetitions;
    const double duration = static_cast<double>(frames) / settings.rate_hz;
    std::int64_t period = 1;
    bool whole = true;
    for (const ExportInput& in : inputs) {
        whole = whole && in.period.whole_periods;
        // The channels together repeat after the common multiple of their periods: 4096 and 8192
        // give 8192. When every input holds whole periods, `length` is a multiple of this, so the
        // division below leaves no remainder: 8192 frames repeated three times are 3 periods.
        period = std::lcm(period, static_cast<std::int64_t>(in.period.period_samples));
    }
    std::string periods = whole ? std::to_string(frames / period) + (frames / period == 1 ? " period" : " periods") +
                                      " of " + std::to_string(period) + (period == 1 ? " sample" : " samples")
                                : std::to_string(settings.repetitions) + " repetition(s) of " + std::to_string(length) +
                                      " samples, not whole periods";
    std::string text = "Wrote " + o.output + ": " + audio_container_name(settings.container, plan.rf64) + ", " +
                       audio_encoding_name(settings.encoding) + (settings.dither ? " with dither" : "") + ", " +
                       std::to_string(settings.channels) + (settings.channels == 1 ? " channel" : " channels") + ", " +
                       std::to_string(settings.rate_hz) + " Hz, " + std::to_string(frames) + " samples" +
                       (settings.channels == 1 ? "" : " a channel") + " (" + periods + "), " +
                       significant_text(duration, 6) + " s";
    // Said only when the rounding changed the duration. One second at 48000 Hz with a length of
    // 8192 becomes 6 repetitions, or 49152 frames, and is reported as 1.024 s.
    if (o.seconds && duration != *o.seconds) {
        text += " (--seconds " + shortest_text(*o.seconds) + " rounded up to whole " +
                (whole ? std::string("periods") : std::string("repetitions")) + ")";
    }
    // The loop covers the first repetition alone, however many are written; its last sample is
    // included, hence length - 1.
    if (settings.loop) {
        text += ", looped over samples 0 to " + std::to_string(length - 1);
    }
    return text + "\n";
}

void run_export(const ExportOptions& o) {
    const AudioContainer container = container_of(o.output);
    // Refused, not ignored, so that nobody believes dither was applied to an encoding that does
    // not take it.
    if (o.dither && o.format != "pcm16")
        throw CLI::ValidationError("--dither", "dither applies to --format pcm16 only");
    if (o.inputs.size() > static_cast<std::size_t>(max_audio_channels)) {
        throw CLI::ValidationError("IN", "at most " + std::to_string(max_audio_channels) + " inputs, one a channel (" +
                                             std::to_string(o.inputs.size()) + " given)");
    }
    // Comes before the inputs are read, so a clash of paths is reported without the work of
    // loading them.
    refuse_output_on_inputs(o.output, o.inputs);
    std::vector<ExportInput> inputs;
    inputs.reserve(o.inputs.size());
    for (const std::string& file : o.inputs) inputs.push_back(read_input(file, o));
    // Each note of a rate taken once, naming every input it concerns.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string& note = inputs[i].rate_note;
        // An empty note needs no saying, and a note that an earlier input carries has already been
        // printed with this file in its list. Two files taking the same standard rate thus share
        // one message.
        bool said = note.empty();
        for (std::size_t j = 0; j < i && !said; ++j) said = inputs[j].rate_note == note;
        if (said) continue;
        std::string files = inputs[i].file;
        for (std::size_t j = i + 1; j < inputs.size(); ++j) {
            if (inputs[j].rate_note == note && inputs[j].file != inputs[i].file) files += ", " + inputs[j].file;
        }
        say_rate_note(files, note);
    }
    // Compares the settled rates, so a binary waveform file counts with the rate taken for it.
    // After this loop the first input's rate stands for all of them.
    for (const ExportInput& in : inputs) {
        if (in.rate_hz != inputs.front().rate_hz) {
            throw Failure(in.file, "is at " + std::to_string(in.rate_hz) + " Hz and " + inputs.front().file + " at " +
                                       std::to_string(inputs.front().rate_hz) +
                                       " Hz: the channels of one file share its rate");
        }
    }
    const std::int32_t rate = inputs.front().rate_hz;
    const std::int64_t length = common_length(inputs, o);

    // The count of repetitions stays a real until it is known to fit.
    double repetitions_wanted = static_cast<double>(o.repeat.value_or(1));
    if (o.seconds) {
        const double wanted = *o.seconds * rate / static_cast<double>(length);
        // Part of a repetition counts as a whole one, so 5.86 becomes 6. The 1e-9 absorbs rounding
        // in the division: 0.512 s at 48000 Hz over 8192 samples is 3 repetitions, and an error in
        // the last digits must not make it 4. The lower bound of 1 covers a duration so short that
        // the subtraction would bring the count to zero.
        repetitions_wanted = std::max(1.0, std::ceil(wanted - 1e-9));
    }
    const double total_frames = repetitions_wanted * static_cast<double>(length);
    // The comparison is made on doubles because a large --repeat or --seconds could pass the range
    // of an integer; converting first would lose the very value being tested.
    if (total_frames > static_cast<double>(max_frames)) {
        throw Failure(o.output, "more than 2^31 - 1 frames asked for (" + shortest_text(total_frames) + ")");
    }
    // Nothing is cut off here: the value is a whole number, either from --repeat or from the
    // ceiling.
    const auto repetitions = static_cast<long>(repetitions_wanted);
    // A single pass without a loop has no joint where the end meets the beginning, so any length
    // will do. Inputs of different lengths were already held to whole periods in common_length.
    if ((repetitions > 1 || o.loop) && !o.force) {
        for (const ExportInput& in : inputs) {
            if (!in.period.whole_periods) throw Failure(in.file, not_whole_text(in, "a repetition or loop"));
        }
    }
    AudioWriteSettings settings;
    settings.container = container;
    settings.encoding = encoding_of(o.format);
    settings.dither = o.dither;
    settings.rate_hz = rate;
    settings.channels = static_cast<int>(inputs.size());
    settings.repetitions = repetitions;
    settings.loop = o.loop;
    // Planned before any output is created, so that settings the container cannot hold, such as a
    // loop in .flac, fail with nothing written. The planner gets the length of one repetition and
    // finds the count in the settings.
    const AudioWritePlan plan = blaming(o.output, [&] { return plan_audio_write(settings, length); });
    if (plan.rf64) {
        std::fprintf(stderr,
                     "mtkit: %s: %s bytes of samples pass RIFF WAVE's 32-bit sizes: written as RF64, its 64-bit "
                     "form\n",
                     o.output.c_str(), std::to_string(plan.data_bytes).c_str());
    }
    within_memory(o.output, "writing it", [&] {
        // Its line is cleared before the report of what was written.
        const auto total = static_cast<std::int64_t>(total_frames);
        // Progress is shown from 2^23 frames on, and only when standard error is a terminal, so a
        // redirected log does not collect rewritten lines.
        FramesProgress progress("export", total >= progress_frames && isatty(fileno(stderr)) != 0);
        // The callback refers to `progress`, which ends with this block, so it may be called only
        // inside it. The report after the block uses other fields of the settings.
        settings.progress = [&progress](std::int64_t done, std::int64_t all) { progress.show(done, all); };
        // Built before the temporary file exists, so running out of memory here leaves nothing to
        // remove.
        const std::vector<std::int32_t> frames = interleaved(inputs, length);
        write_atomically(o.output, [&](const std::string& temporary) {
            // The writer sees only the temporary path; wrapping it makes an error name the output
            // the user asked for.
            blaming(o.output, [&] { write_audio_file(temporary, settings, frames); });
        });
    });
    // Reached only when the file is in its final place, since a failed write or rename leaves by
    // an exception.
    std::fputs(written_text(o, settings, plan, inputs, length).c_str(), stderr);
}

}  // namespace

void add_export(CLI::App& app) {
    // Shared with the callback because CLI11 stores the parsed values through references to these
    // fields after this function has returned.
    auto o = std::make_shared<ExportOptions>();
    CLI::App* sub = app.add_subcommand("export", "Write a waveform file (binary or text) as a standard audio file");
    sub->footer(
        "The container comes from OUT's extension: .wav (RIFF WAVE), .flac, .aiff, .w64, .caf.\n"
        "pcm24 and float32 keep every sample exactly (float: count / 8388608); pcm16 rounds count / 256.\n"
        "The rate: a text waveform file states it. A binary file keeps only a rate class: --rate when\n"
        "given (refused when it contradicts the class), else the one standard rate (8000, 44100 or\n"
        "48000 Hz) the class holds, else an error asking for --rate.\n"
        "Several inputs make one file of as many channels, channel i from input i: waveform files or mono\n"
        "audio files of 24-bit counts (an export), at one rate. They must be equally long, or, with --repeat\n"
        "or --seconds, hold whole periods: each is then repeated to the least common multiple of their\n"
        "lengths, which --repeat counts and --seconds rounds up to.\n"
        "Repeating or looping needs a file of whole periods, as mtkit info finds them (--force overrides).\n"
        "--loop writes a forward loop over the first repetition where the container holds one: .wav (smpl\n"
        "chunk) and .aiff (MARK and INST chunks); .flac, .w64, .caf and RF64 are refused before writing.\n"
        "A .wav file whose samples pass 4 GiB is written as RF64 (64-bit RIFF WAVE); AIFF is refused there.\n"
        "What was written (file, format, channels, rate, samples, periods, duration) goes to standard error.");
    // IN... OUT: CLI11 fills a list of positionals greedily, so the output
    // is taken from its end.
    sub->add_option("FILES", o->inputs,
                    "IN... OUT: waveform files (.wav binary or .waa text) or mono audio files, told apart by content, "
                    "channel i of OUT from input i; then OUT, the audio file to write")
        ->required()
        ->expected(2, CLI::detail::expected_max_vector_size);
    sub->add_option("--format", o->format, "Sample encoding: pcm24 (default), float32 or pcm16")
        ->check(CLI::IsMember({"pcm24", "float32", "pcm16"}));
    sub->add_flag("--dither", o->dither, "With pcm16: add triangular (TPDF) dither before rounding");
    sub->add_option("--rate", o->rate_hz, "Sample rate in Hz (for a binary file, whose header holds a class only)")
        ->check(positive_real_to(max_rate_hz, "Hz"));
    CLI::Option* repeat =
        sub->add_option("--repeat", o->repeat, "Write the samples N times")->check(whole_from(1, max_frames));
    CLI::Option* seconds = sub->add_option("--seconds", o->seconds, "Write the samples often enough to last S seconds")
                               ->check(positive_real_to(max_frames, "seconds"));
    // With both given, --seconds would silently replace the count from --repeat in run_export, so
    // the pair is refused while parsing.
    repeat->excludes(seconds);
    sub->add_flag("--loop", o->loop,
                  "Add a loop over the first repetition (.wav: smpl chunk; .aiff: MARK and INST; other containers "
                  "are refused)");
    sub->add_flag("--force", o->force,
                  "Repeat or loop a file that does not hold whole periods; use one the reader noted something about");
    sub->callback([o] {
        // At least two names are required, so there is an output to take and one or more inputs
        // remain, which run_export relies on when it uses the first. The output has to be copied
        // before it is removed from the list.
        o->output = o->inputs.back();
        o->inputs.pop_back();
        run_export(*o);
    });
}

}  // namespace multitone::mtkit
