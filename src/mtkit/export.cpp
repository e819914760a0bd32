// mtkit export: a waveform file of either format to a standard audio file.
#include <sndfile.h>

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "analysis/periodic.h"
#include "mtkit/common.h"
#include "numeric/random.h"
#include "platform/paths.h"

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
    int format;
    const char* name;
};

constexpr Container containers[] = {
    {".wav", SF_FORMAT_WAV, "RIFF WAVE"}, {".flac", SF_FORMAT_FLAC, "FLAC"},      {".aiff", SF_FORMAT_AIFF, "AIFF"},
    {".aif", SF_FORMAT_AIFF, "AIFF"},     {".w64", SF_FORMAT_W64, "Sony Wave64"}, {".caf", SF_FORMAT_CAF, "CAF"},
};

const Container& container_of(const std::string& output) {
    const std::string ext = extension_of(output);
    for (const Container& c : containers) {
        if (ext == c.extension) return c;
    }
    throw CLI::ValidationError("OUT", "the output's extension must be .wav, .flac, .aiff, .w64 or .caf (\"" + output +
                                          "\" has \"" + ext + "\")");
}

struct SndfileCloser {
    void operator()(SNDFILE* f) const { sf_close(f); }
};

// The samples in the encoding asked for, one repetition: 24-bit and float
// keep every count exactly (float: count / 2^23); 16-bit rounds count / 256
// half away from zero, after adding triangular dither of one 16-bit step
// peak to peak when asked (a fixed seed, so that an export is repeatable).
struct Encoded {
    std::vector<int> pcm;  // left-justified 32-bit, for libsndfile's int writer
    std::vector<short> pcm16;
    std::vector<float> floats;
};

Encoded encode(const std::vector<std::int32_t>& counts, const std::string& format, bool dither) {
    Encoded e;
    if (format == "pcm24") {
        e.pcm.reserve(counts.size());
        for (std::int32_t c : counts) e.pcm.push_back(static_cast<int>(static_cast<std::uint32_t>(c) << 8));
    } else if (format == "float32") {
        e.floats.reserve(counts.size());
        for (std::int32_t c : counts)
            e.floats.push_back(static_cast<float>(static_cast<double>(c) / dbfs_reference_counts));
    } else {
        Random random(1);
        e.pcm16.reserve(counts.size());
        for (std::int32_t c : counts) {
            double v = static_cast<double>(c) / 256.0;
            if (dither) v += random.triangular();
            const double rounded = v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5);
            e.pcm16.push_back(static_cast<short>(std::clamp(rounded, -32768.0, 32767.0)));
        }
    }
    return e;
}

void write_audio(const std::string& path, const std::string& shown, const Container& container,
                 const std::string& format, std::int32_t rate, const Encoded& e, std::size_t frames, long repetitions,
                 bool loop) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = container.format | (format == "pcm24"     ? SF_FORMAT_PCM_24
                                      : format == "float32" ? SF_FORMAT_FLOAT
                                                            : SF_FORMAT_PCM_16);
    if (sf_format_check(&info) == 0) {
        throw Failure(shown, std::string(container.name) + " files cannot hold " + format + " samples");
    }
    std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open(path.c_str(), SFM_WRITE, &info));
    if (!file) throw Failure(shown, sf_strerror(nullptr));
    if (loop) {
        SF_INSTRUMENT instrument{};
        instrument.basenote = 60;
        instrument.velocity_hi = 127;
        instrument.key_hi = 127;
        instrument.loop_count = 1;
        instrument.loops[0].mode = SF_LOOP_FORWARD;
        instrument.loops[0].start = 0;
        instrument.loops[0].end = static_cast<unsigned>(frames);
        instrument.loops[0].count = 0;
        if (sf_command(file.get(), SFC_SET_INSTRUMENT, &instrument, sizeof instrument) == SF_FALSE) {
            throw Failure(shown, std::string(container.name) + " files cannot hold a loop");
        }
    }
    const auto n = static_cast<sf_count_t>(frames);
    for (long r = 0; r < repetitions; ++r) {
        sf_count_t done = 0;
        if (!e.pcm.empty()) done = sf_writef_int(file.get(), e.pcm.data(), n);
        if (!e.floats.empty()) done = sf_writef_float(file.get(), e.floats.data(), n);
        if (!e.pcm16.empty()) done = sf_writef_short(file.get(), e.pcm16.data(), n);
        if (done != n) throw Failure(shown, sf_strerror(file.get()));
    }
    if (sf_close(file.release()) != 0) throw Failure(shown, "cannot finish the file");
}

void run_export(const ExportOptions& o) {
    const Container& container = container_of(o.output);
    if (o.dither && o.format != "pcm16")
        throw CLI::ValidationError("--dither", "dither applies to --format pcm16 only");
    refuse_output_on_inputs(o.output, {o.input});
    const WaveformData w = read_waveform(o.input);
    if (w.samples.empty()) throw Failure(o.input, "the file holds no samples");
    std::string note;
    const std::int32_t rate = *rate_of(w, o.rate_hz, true, o.input, &note);
    if (!note.empty()) std::fprintf(stderr, "mtkit: %s: %s\n", o.input.c_str(), note.c_str());

    long repetitions = o.repeat.value_or(1);
    if (o.seconds) {
        const double wanted = *o.seconds * rate / static_cast<double>(w.samples.size());
        repetitions = std::max(1L, static_cast<long>(std::ceil(wanted - 1e-9)));
    }
    if (repetitions < 1) throw CLI::ValidationError("--repeat", "must be at least 1");
    const double total_frames = static_cast<double>(repetitions) * static_cast<double>(w.samples.size());
    if (total_frames > 2147483647.0) throw Failure(o.output, "more than 2^31 frames asked for");
    if ((repetitions > 1 || o.loop) && !o.force) {
        const PeriodResult period = find_period(w.samples);
        if (!period.whole_periods) {
            throw Failure(o.input, "holds " + std::to_string(w.samples.size()) +
                                       " samples, not a whole number of its " + std::to_string(period.period_samples) +
                                       "-sample period, so a repetition or loop would not be seamless (--force "
                                       "writes it anyway)");
        }
    }
    const Encoded encoded = encode(w.samples, o.format, o.dither);
    write_atomically(o.output, [&](const std::string& temporary) {
        write_audio(temporary, o.output, container, o.format, rate, encoded, w.samples.size(), repetitions, o.loop);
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
        "Repeating or looping needs a file of whole periods, as mtkit info finds them (--force overrides).");
    sub->add_option("IN", o->input, "Waveform file (.wav binary or .waa text, told apart by content)")->required();
    sub->add_option("OUT", o->output, "Audio file to write")->required();
    sub->add_option("--format", o->format, "Sample encoding: pcm24 (default), float32 or pcm16")
        ->check(CLI::IsMember({"pcm24", "float32", "pcm16"}));
    sub->add_flag("--dither", o->dither, "With pcm16: add triangular (TPDF) dither before rounding");
    sub->add_option("--rate", o->rate_hz, "Sample rate in Hz (for a binary file, whose header holds a class only)");
    CLI::Option* repeat =
        sub->add_option("--repeat", o->repeat, "Write the samples N times")->check(CLI::PositiveNumber);
    CLI::Option* seconds = sub->add_option("--seconds", o->seconds, "Write the samples often enough to last S seconds")
                               ->check(CLI::PositiveNumber);
    repeat->excludes(seconds);
    sub->add_flag("--loop", o->loop, "Add a loop over one repetition (RIFF smpl chunk, AIFF instrument)");
    sub->add_flag("--force", o->force, "Repeat or loop even when the file does not hold whole periods");
    sub->callback([o] { run_export(*o); });
}

}  // namespace multitone::mtkit
