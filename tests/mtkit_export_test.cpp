// mtkit export: every sample read back through libsndfile as it was in the
// waveform file, the rate rules, repetition and loops, and the refusals.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/processes.h"
#include "wavefile/audio_file.h"
#include "wavefile/waveform_reader.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

const std::string two_tones = "Two tones\r\n1000, 0.5, 90\r\n7000, 0.3, 10\r\n";

// A folder with the list and its binary (tone.wav) and text (tone.waa)
// waveform files of 2048 samples, at the generator's default 48 kHz.
struct Generated {
    TempDir dir;
    std::vector<std::int32_t> counts;
    explicit Generated(const std::vector<std::string>& options = {}) {
        write_file(dir.file("tone.dat"), two_tones);
        std::vector<std::string> binary = options, text = options;
        binary.insert(binary.end(), {"/S", "2048", "tone", "tone.wav"});
        text.insert(text.end(), {"/C", "2", "/S", "2048", "tone", "tone.waa"});
        EXPECT_EQ(run_binary(binary, dir.path()).status, 0);
        EXPECT_EQ(run_binary(text, dir.path()).status, 0);
        counts = parse_waveform_file(read_file(dir.file("tone.wav"))).samples;
    }
};

// Standard error less the last line, which says what was written.
std::string without_written_line(const std::string& err) {
    const std::size_t at = err.rfind("Wrote ");
    return at != std::string::npos && (at == 0 || err[at - 1] == '\n') ? err.substr(0, at) : err;
}

}  // namespace

TEST(MtkitExport, EverySampleReadsBackForEachFormatAndInput) {
    Generated g;
    ASSERT_EQ(g.counts.size(), 2048u);
    const struct {
        const char* out;
        const char* format;
        int bits;  // 0: float
    } cases[] = {
        {"a.wav", "pcm24", 24}, {"a.flac", "pcm24", 24}, {"a.aiff", "pcm24", 24}, {"a.w64", "pcm24", 24},
        {"a.caf", "pcm24", 24}, {"f.wav", "float32", 0}, {"f.caf", "float32", 0},
    };
    for (const char* input : {"tone.wav", "tone.waa"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(input) + " -> " + c.out);
            RunOutput r = run_mtkit({"export", input, c.out, "--format", c.format}, g.dir.path());
            ASSERT_EQ(r.status, 0) << r.err;
            const AudioFile a = read_audio_file(g.dir.file(c.out));
            EXPECT_EQ(a.rate_hz, 48000);
            EXPECT_EQ(a.channels, 1);
            EXPECT_EQ(a.bits, c.bits);
            EXPECT_EQ(a.is_float, c.bits == 0);
            ASSERT_EQ(a.samples.size(), g.counts.size());
            // Both encodings hold count / 2^23 exactly.
            for (std::size_t i = 0; i < g.counts.size(); ++i) {
                ASSERT_EQ(a.samples[i], static_cast<double>(g.counts[i]) / 8388608.0) << "sample " << i;
            }
        }
    }
}

TEST(MtkitExport, SixteenBitsRoundTheCountOver256) {
    Generated g;
    ASSERT_EQ(run_mtkit({"export", "tone.wav", "s.wav", "--format", "pcm16"}, g.dir.path()).status, 0);
    const AudioFile a = read_audio_file(g.dir.file("s.wav"));
    EXPECT_EQ(a.bits, 16);
    ASSERT_EQ(a.samples.size(), g.counts.size());
    for (std::size_t i = 0; i < g.counts.size(); ++i) {
        const double v = g.counts[i] / 256.0;
        const double rounded = v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5);
        ASSERT_EQ(a.samples[i] * 32768.0, rounded) << "sample " << i;
    }
    // With dither each sample lies within one 16-bit step of count / 256,
    // and the dither is not nothing.
    ASSERT_EQ(run_mtkit({"export", "tone.wav", "d.wav", "--format", "pcm16", "--dither"}, g.dir.path()).status, 0);
    const AudioFile d = read_audio_file(g.dir.file("d.wav"));
    std::size_t moved = 0;
    for (std::size_t i = 0; i < g.counts.size(); ++i) {
        const double step = d.samples[i] * 32768.0 - g.counts[i] / 256.0;
        ASSERT_LT(std::fabs(step), 1.5) << "sample " << i;
        if (d.samples[i] != a.samples[i]) ++moved;
    }
    EXPECT_GT(moved, g.counts.size() / 4);
}

TEST(MtkitExport, DitherIsTheSameOnEveryStandardLibrary) {
    // The dither of sample n is (u_2n - 1/2) + (u_2n+1 - 1/2), u_j the
    // j-th output of xoshiro256** seeded through splitmix64 from 1, shifted
    // right by 11 and scaled by 2^-53. These values were worked out from
    // those definitions in exact integer arithmetic, outside this program.
    const double dither[] = {
        0x1.c970281ab7eacp-3,  -0x1.1b2985c6ade40p-5, -0x1.4624a057aef98p-3, -0x1.18755a8854b21p-1,
        0x1.acea405bd24bep-2,  0x1.c792a27b80941p-1,  0x1.34283ca72e045p-1,  0x1.f63f421d72886p-2,
        -0x1.b675e5e043194p-2, -0x1.c7e339aeb36f6p-1, -0x1.4a1ae8f959000p-5, -0x1.431aaca676be0p-5,
    };
    Generated g;
    ASSERT_EQ(run_mtkit({"export", "tone.wav", "d.wav", "--format", "pcm16", "--dither"}, g.dir.path()).status, 0);
    const AudioFile d = read_audio_file(g.dir.file("d.wav"));
    ASSERT_GE(d.samples.size(), std::size(dither));
    for (std::size_t i = 0; i < std::size(dither); ++i) {
        const double v = g.counts[i] / 256.0 + dither[i];
        const double rounded = v < 0 ? std::ceil(v - 0.5) : std::floor(v + 0.5);
        EXPECT_EQ(d.samples[i] * 32768.0, rounded) << "sample " << i;
    }
}

TEST(MtkitExport, TheRateComesFromTheTextFileTheOptionOrTheClass) {
    // 96 kHz: rate code 34, a class with no standard rate in it.
    Generated high({"/R", "96000"});
    const struct {
        Generated* g;
        std::vector<std::string> args;
        int status;
        double rate;
        std::string err;
    } cases[] = {
        {&high, {"tone.waa", "o.wav"}, 0, 96000, ""},
        {&high, {"tone.waa", "o.wav", "--rate", "96000"}, 0, 96000, ""},
        {&high,
         {"tone.waa", "o.wav", "--rate", "48000"},
         1,
         0,
         "mtkit: tone.waa: the file states a rate of 96000 Hz, not the 48000 Hz of --rate\n"},
        {&high,
         {"tone.wav", "o.wav"},
         1,
         0,
         "mtkit: tone.wav: a binary waveform file keeps only a rate class: its rate code 34 holds rates from 48001 "
         "to 176400 Hz, among them the standard rates 88200, 96000 and 176400 Hz; give the rate with --rate\n"},
        {&high, {"tone.wav", "o.wav", "--rate", "96000"}, 0, 96000, ""},
        {&high,
         {"tone.wav", "o.wav", "--rate", "48000"},
         1,
         0,
         "mtkit: tone.wav: --rate 48000 contradicts the file's rate code 34, which holds rates from 48001 to 176400 "
         "Hz\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::remove(c.g->dir.file("o.wav").c_str());
        std::vector<std::string> args{"export"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOutput r = run_mtkit(args, c.g->dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(without_written_line(r.err), c.err);
        if (c.status == 0) {
            EXPECT_EQ(read_audio_file(c.g->dir.file("o.wav")).rate_hz, c.rate);
        } else {
            EXPECT_FALSE(file_exists(c.g->dir.file("o.wav")));
        }
    }
    // 48 kHz: code 24 holds the one standard rate 48000, which is taken and said.
    Generated standard;
    RunOutput r = run_mtkit({"export", "tone.wav", "o.wav"}, standard.dir.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(without_written_line(r.err),
              "mtkit: tone.wav: the rate code 24 holds rates from 44101 to 48000 Hz; taking the standard rate "
              "48000 Hz (give --rate for another)\n");
    EXPECT_EQ(read_audio_file(standard.dir.file("o.wav")).rate_hz, 48000);
}

TEST(MtkitExport, RepetitionsAndLoopsNeedWholePeriods) {
    // L = 1024 in S = 2048: two whole periods.
    Generated whole({"/L", "1024"});
    RunOutput r = run_mtkit({"export", "tone.wav", "r.wav", "--repeat", "3", "--loop"}, whole.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const AudioFile a = read_audio_file(whole.dir.file("r.wav"));
    ASSERT_EQ(a.samples.size(), 3 * whole.counts.size());
    for (std::size_t i = 0; i < a.samples.size(); ++i) {
        ASSERT_EQ(a.samples[i], whole.counts[i % whole.counts.size()] / 8388608.0) << i;
    }
    SF_INFO info{};
    SNDFILE* f = sf_open(whole.dir.file("r.wav").c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    SF_INSTRUMENT instrument{};
    ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
    sf_close(f);
    ASSERT_EQ(instrument.loop_count, 1);
    EXPECT_EQ(instrument.loops[0].start, 0u);
    EXPECT_EQ(instrument.loops[0].end, 2048u);

    // --seconds: enough repetitions to last that long (2048 samples at 48 kHz
    // are 42.7 ms, so 0.1 s needs 3).
    ASSERT_EQ(run_mtkit({"export", "tone.wav", "s.wav", "--seconds", "0.1"}, whole.dir.path()).status, 0);
    EXPECT_EQ(read_audio_file(whole.dir.file("s.wav")).frames, 3 * 2048);

    // L = 1000 in S = 2048: not whole periods, refused unless forced.
    Generated partial({"/L", "1000"});
    RunOutput refused = run_mtkit({"export", "tone.wav", "p.wav", "--repeat", "2"}, partial.dir.path());
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("mtkit: tone.wav: holds 2048 samples, not a whole number of its 1000-sample period"),
              std::string::npos)
        << refused.err;
    EXPECT_FALSE(file_exists(partial.dir.file("p.wav")));
    EXPECT_EQ(run_mtkit({"export", "tone.wav", "p.wav", "--repeat", "2", "--force"}, partial.dir.path()).status, 0);
    EXPECT_EQ(read_audio_file(partial.dir.file("p.wav")).frames, 2 * 2048);
}

TEST(MtkitExport, RefusalsLeaveNothingAndReplaceNothing) {
    Generated g;
    write_file(g.dir.file("keep.flac"), "an older file");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err_start;
    } cases[] = {
        {{"tone.wav", "keep.flac", "--format", "float32"},
         1,
         "mtkit: keep.flac: FLAC files cannot hold float32 samples"},
        {{"tone.wav", "tone.wav"}, 1, "mtkit: tone.wav: is the same file as the input \"tone.wav\""},
        {{"tone.wav", "x.mp3"}, 2, "mtkit: OUT: the output's extension must be"},
        {{"tone.wav", "x.wav", "--format", "pcm20"}, 2, "mtkit: --format"},
        {{"tone.wav", "x.wav", "--repeat", "2", "--seconds", "1"}, 2, "mtkit: --repeat excludes --seconds"},
        // A component list is no waveform file, and is named for what it is.
        {{"tone.dat", "x.wav"}, 1, "mtkit: tone.dat: is a component list, not a waveform file"},
        {{"missing.wav", "x.wav"}, 1, "mtkit: missing.wav: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::vector<std::string> args{"export"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const std::set<std::string> before = files_in(g.dir.path());
        RunOutput r = run_mtkit(args, g.dir.path());
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.err_start), std::string::npos) << r.err;
        EXPECT_EQ(files_in(g.dir.path()), before);
    }
    EXPECT_EQ(read_file(g.dir.file("keep.flac")), "an older file");
}

TEST(MtkitExport, DevicesAndFifosAreWrittenAsTheyAreNeverReplaced) {
    Generated g;
    // A FIFO named like the output (a device such as /dev/null would be
    // replaced the same way by a rename): it must stay what it is. A reader
    // that does not block keeps the FIFO open for the writer; libsndfile
    // cannot write a RIFF header into a pipe and says so.
    ASSERT_EQ(mkfifo(g.dir.file("pipe.wav").c_str(), 0600), 0);
    const int reader = open(g.dir.file("pipe.wav").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    RunOutput r = run_mtkit({"export", "tone.wav", "pipe.wav"}, g.dir.path());
    close(reader);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("mtkit: pipe.wav: "), std::string::npos) << r.err;
    struct stat after {};
    ASSERT_EQ(stat(g.dir.file("pipe.wav").c_str(), &after), 0);
    EXPECT_TRUE(S_ISFIFO(after.st_mode));
    EXPECT_EQ(files_in(g.dir.path()), (std::set<std::string>{"tone.dat", "tone.daf", "tone.wav", "tone.waa"}));
    std::filesystem::create_directory(g.dir.file("folder.wav"));
    RunOutput folder = run_mtkit({"export", "tone.wav", "folder.wav"}, g.dir.path());
    EXPECT_EQ(folder.status, 1);
    EXPECT_NE(folder.err.find("mtkit: folder.wav: Is a directory\n"), std::string::npos) << folder.err;
}

namespace {

std::uint32_t little32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

std::uint32_t big32(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
    return v;
}

unsigned big16(const std::string& b, std::size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]));
}

// The body of the first chunk `id` among the chunks after a RIFF or FORM
// header of 12 bytes (sizes little- or big-endian, bodies padded to even).
std::string chunk_body(const std::string& file, const std::string& id, bool big_endian) {
    for (std::size_t at = 12; at + 8 <= file.size();) {
        const std::uint32_t size = big_endian ? big32(file, at + 4) : little32(file, at + 4);
        if (file.compare(at, 4, id) == 0) return file.substr(at + 8, size);
        at += 8 + size + (size & 1);
    }
    return {};
}

}  // namespace

// The loop is in the file, as the container states loops: RIFF's smpl
// chunk gives the first and the last sample of the loop, AIFF's markers
// stand before the first and after the last, and libsndfile reads both
// back as the loop over the first repetition. The containers that hold no
// loop refuse it before anything is written.
TEST(MtkitExport, LoopsAreWrittenWhereTheContainerHoldsThemAndRefusedElsewhere) {
    Generated g({"/L", "1024"});  // two whole periods of 1024 in 2048 samples
    for (const char* out : {"l.wav", "l.aiff"}) {
        SCOPED_TRACE(out);
        RunOutput r = run_mtkit({"export", "tone.wav", out, "--loop", "--repeat", "3"}, g.dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("looped over samples 0 to 2047"), std::string::npos) << r.err;
        SF_INFO info{};
        SNDFILE* f = sf_open(g.dir.file(out).c_str(), SFM_READ, &info);
        ASSERT_NE(f, nullptr);
        SF_INSTRUMENT instrument{};
        ASSERT_EQ(sf_command(f, SFC_GET_INSTRUMENT, &instrument, sizeof instrument), SF_TRUE);
        sf_close(f);
        EXPECT_EQ(info.frames, 3 * 2048);
        ASSERT_EQ(instrument.loop_count, 1);
        EXPECT_EQ(instrument.loops[0].mode, SF_LOOP_FORWARD);
        EXPECT_EQ(instrument.loops[0].start, 0u);
        EXPECT_EQ(instrument.loops[0].end, 2048u);
    }
    // smpl: nine 32-bit fields, then the loop: cue id, type 0 (forward),
    // start, end (inclusive), fraction, play count (0: forever).
    const std::string smpl = chunk_body(read_file(g.dir.file("l.wav")), "smpl", false);
    ASSERT_GE(smpl.size(), 36u + 24u);
    EXPECT_EQ(little32(smpl, 28), 1u);  // loops
    EXPECT_EQ(little32(smpl, 36 + 4), 0u);
    EXPECT_EQ(little32(smpl, 36 + 8), 0u);
    EXPECT_EQ(little32(smpl, 36 + 12), 2047u);
    EXPECT_EQ(little32(smpl, 36 + 20), 0u);
    // MARK: two markers (id, position); INST: the sustain loop's mode 1
    // (forward) from the first marker to the second.
    const std::string aiff = read_file(g.dir.file("l.aiff"));
    const std::string mark = chunk_body(aiff, "MARK", true);
    ASSERT_GE(mark.size(), 2u + 2 * 16);
    ASSERT_EQ(big16(mark, 0), 2u);
    const unsigned first_id = big16(mark, 2), second_id = big16(mark, 18);
    EXPECT_EQ(big32(mark, 4), 0u);
    EXPECT_EQ(big32(mark, 20), 2048u);
    const std::string inst = chunk_body(aiff, "INST", true);
    ASSERT_EQ(inst.size(), 20u);
    EXPECT_EQ(big16(inst, 8), 1u);
    EXPECT_EQ(big16(inst, 10), first_id);
    EXPECT_EQ(big16(inst, 12), second_id);

    for (const char* out : {"l.flac", "l.w64", "l.caf"}) {
        SCOPED_TRACE(out);
        const std::set<std::string> before = files_in(g.dir.path());
        RunOutput r = run_mtkit({"export", "tone.wav", out, "--loop"}, g.dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(std::string("mtkit: ") + out + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("hold no loop"), std::string::npos) << r.err;
        EXPECT_EQ(files_in(g.dir.path()), before);
    }
}

// Several inputs make one file, channel i from input i, every sample as
// it was; audio files (an export) count as inputs too. Inputs of different
// lengths need --repeat or --seconds and whole periods, and are then each
// repeated to the least common multiple of their lengths.
TEST(MtkitExport, SeveralInputsMakeOneChannelEach) {
    Generated g;                    // tone.wav: 2048 samples, no shorter period
    Generated half({"/L", "512"});  // four periods of 512
    std::filesystem::copy_file(half.dir.file("tone.wav"), g.dir.file("quarter.wav"));
    ASSERT_EQ(run_mtkit({"export", "quarter.wav", "quarter-audio.wav", "--format", "float32"}, g.dir.path()).status, 0);
    RunOutput r = run_mtkit({"export", "tone.wav", "quarter-audio.wav", "tone.waa", "three.w64"}, g.dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Wrote three.w64: Sony Wave64, pcm24, 3 channels, 48000 Hz, 2048 samples a channel (1 "
                         "period of 2048 samples), 0.0426667 s\n"),
              std::string::npos)
        << r.err;
    const AudioFile a = read_audio_file(g.dir.file("three.w64"));
    ASSERT_EQ(a.channels, 3);
    ASSERT_EQ(a.frames, 2048);
    const std::vector<std::int32_t>* sources[3] = {&g.counts, &half.counts, &g.counts};
    for (int c = 0; c < 3; ++c) {
        const std::vector<double> channel = a.channel(c);
        for (std::size_t i = 0; i < channel.size(); ++i) {
            ASSERT_EQ(channel[i], (*sources[c])[i] / 8388608.0) << "channel " << c << " sample " << i;
        }
    }

    // Different lengths: 2048 and 1536 (three periods of 512) meet at 6144.
    ASSERT_EQ(run_binary({"/L", "512", "/S", "1536", "tone", "three.wav"}, g.dir.path()).status, 0);
    const std::vector<std::int32_t> three = parse_waveform_file(read_file(g.dir.file("three.wav"))).samples;
    ASSERT_EQ(three.size(), 1536u);
    RunOutput unequal = run_mtkit({"export", "quarter.wav", "three.wav", "u.wav"}, g.dir.path());
    EXPECT_EQ(unequal.status, 1);
    EXPECT_NE(unequal.err.find("mtkit: u.wav: quarter.wav holds 2048 samples and three.wav 1536: the channels of one "
                               "file are equally long"),
              std::string::npos)
        << unequal.err;
    RunOutput tiled = run_mtkit({"export", "quarter.wav", "three.wav", "u.wav", "--repeat", "2"}, g.dir.path());
    ASSERT_EQ(tiled.status, 0) << tiled.err;
    EXPECT_NE(tiled.err.find("2 channels, 48000 Hz, 12288 samples a channel (24 periods of 512 samples)"),
              std::string::npos)
        << tiled.err;
    // The standard rate taken for both is said once, naming both.
    EXPECT_EQ(tiled.err.find("mtkit: quarter.wav, three.wav: the rate code 24 holds rates from 44101 to 48000 Hz; "
                             "taking the standard rate 48000 Hz"),
              0u)
        << tiled.err;
    EXPECT_EQ(tiled.err.find("taking the standard rate"), tiled.err.rfind("taking the standard rate"));
    const AudioFile u = read_audio_file(g.dir.file("u.wav"));
    ASSERT_EQ(u.frames, 12288);
    const std::vector<double> left = u.channel(0), right = u.channel(1);
    for (std::size_t i = 0; i < left.size(); ++i) {
        ASSERT_EQ(left[i], half.counts[i % 2048] / 8388608.0) << i;
        ASSERT_EQ(right[i], three[i % 1536] / 8388608.0) << i;
    }
    // tone.wav is one period of 2048: it tiles whole into the common length.
    RunOutput seconds = run_mtkit({"export", "tone.wav", "three.wav", "x.wav", "--seconds", "1"}, g.dir.path());
    ASSERT_EQ(seconds.status, 0) << seconds.err;
    EXPECT_EQ(read_audio_file(g.dir.file("x.wav")).frames, 8 * 6144);  // 48000 / 6144 = 7.8 rounded up

    // Refusals: another rate, a stereo input, samples that are no 24-bit
    // counts, inputs not of whole periods.
    Generated other({"/R", "44100"});
    std::filesystem::copy_file(other.dir.file("tone.waa"), g.dir.file("slow.waa"));
    {
        SF_INFO info{};
        info.samplerate = 48000;
        info.channels = 1;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        SNDFILE* f = sf_open(g.dir.file("fine.wav").c_str(), SFM_WRITE, &info);
        ASSERT_NE(f, nullptr);
        std::vector<float> samples(2048, 0.0f);
        samples[5] = 0.1f;
        sf_writef_float(f, samples.data(), 2048);
        sf_close(f);
    }
    Generated partial({"/L", "1000"});
    std::filesystem::copy_file(partial.dir.file("tone.wav"), g.dir.file("partial.wav"));
    const struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"tone.wav", "slow.waa", "x.wav"},
         "mtkit: slow.waa: is at 44100 Hz and tone.wav at 48000 Hz: the channels of one file share its rate\n"},
        {{"tone.wav", "three.w64", "x.wav"},
         "mtkit: three.w64: has 3 channels: each input is one channel of the output (channel i from input i)\n"},
        {{"tone.wav", "fine.wav", "x.wav"}, "mtkit: fine.wav: sample 5 ("},
        {{"three.wav", "partial.wav", "x.wav", "--repeat", "2"},
         "mtkit: partial.wav: holds 2048 samples, not a whole number of its 1000-sample period"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::remove(g.dir.file("x.wav").c_str());
        std::vector<std::string> args{"export"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunOutput refused = run_mtkit(args, g.dir.path());
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find(c.err), std::string::npos) << refused.err;
        EXPECT_FALSE(file_exists(g.dir.file("x.wav")));
    }
}

// --seconds gives whole periods, so the file lasts a little longer than
// asked: the report says how long, and that it was rounded up.
TEST(MtkitExport, SaysWhatItWrote) {
    TempDir dir;
    write_file(dir.file("tone.dat"), two_tones);
    ASSERT_EQ(run_binary({"tone"}, dir.path()).status, 0);  // 8192 samples, one period
    RunOutput r = run_mtkit({"export", "tone.wav", "ten.flac", "--seconds", "10"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    // ceil(10 * 48000 / 8192) = 59 periods, 483328 samples, 10.0693 s.
    EXPECT_NE(r.err.find("Wrote ten.flac: FLAC, pcm24, 1 channel, 48000 Hz, 483328 samples (59 periods of 8192 "
                         "samples), 10.0693 s (--seconds 10 rounded up to whole periods)\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(read_audio_file(dir.file("ten.flac")).frames, 483328);
}
