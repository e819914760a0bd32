// mtkit on hostile or careless input: options that are not numbers a run
// can use, files that lie or are not what they seem, outputs that cannot
// be written, signals in the middle of a write. Every refusal is a short
// message naming the input at fault, with status 2 for the command line
// and 1 for a file; nothing is left behind.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone::testing;

namespace {

// One tone of 0.5 V at 1 kHz and one of 0.25 V at 3 kHz, L = 4096, 1 V at
// -20 dBFS: m.wav, m.daf and m.dat in the folder.
void write_two_tones(const TempDir& dir) {
    write_file(dir.file("m.dat"), "Two tones\n1000, 0.5, 90\n3000, 0.25, 0\n");
    const RunOutput r = run_binary({"/A", "-20", "/L", "4096", "m"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
}

// Mono floats through libsndfile.
void write_float_wav(const std::string& path, const std::vector<float>& samples, int rate_hz = 48000) {
    SF_INFO info{};
    info.samplerate = rate_hz;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_writef_float(f, samples.data(), static_cast<sf_count_t>(samples.size())),
              static_cast<sf_count_t>(samples.size()));
    sf_close(f);
}

std::vector<float> read_float_wav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << sf_strerror(nullptr);
    if (f == nullptr) return {};
    std::vector<float> samples(static_cast<std::size_t>(info.frames));
    sf_readf_float(f, samples.data(), info.frames);
    sf_close(f);
    return samples;
}

}  // namespace

// Every real option is checked for a finite value in its range before it is
// converted: NaN, the infinities and values no run can use are a usage
// error (status 2) with a message of one short line that names the option.
TEST(MtkitOptions, RealsThatAreNotFiniteOrOutOfRangeAreUsageErrors) {
    TempDir dir;
    write_two_tones(dir);
    const std::vector<std::string> export_args{"export", "m.wav", "out.wav"};
    const std::vector<std::string> info_args{"info", "m.wav", "--listing", "m.daf"};
    const std::vector<std::string> analyze_args{"analyze", "m.wav", "--listing", "m.daf", "--length", "4096"};
    struct Case {
        std::vector<std::string> args;
        std::string option;
        std::string value;
    };
    const std::vector<Case> cases = {
        {export_args, "--seconds", "nan"},
        {export_args, "--seconds", "1e300"},
        {export_args, "--seconds", "inf"},
        {export_args, "--rate", "nan"},
        {info_args, "--tolerance-db", "nan"},
        {info_args, "--tolerance-db", "inf"},
        {info_args, "--tolerance-deg", "-nan"},
        {info_args, "--tolerance-counts", "inf"},
        {info_args, "--rate", "nan"},
        {{"plot", "m.wav", "out.svg"}, "--rate", "nan"},
        {analyze_args, "--rate", "nan"},
        {{"analyze", "m.wav", "--listing", "m.daf", "--length", "4096", "--rate", "48000"},
         "--absolute-level",
         "1e300"},
        {{"analyze", "m.wav", "--listing", "m.daf", "--stimulus", "m.wav"}, "--settle", "nan"},
        {{"analyze", "m.wav", "--listing", "m.daf", "--stimulus", "m.wav"}, "--settle", "1e300"},
        {{"phases", "m.dat", "-o", "p.dat"}, "--time-limit", "inf"},
        {{"phases", "m.dat", "-o", "p.dat"}, "--target-crest", "nan"},
        {{"tones", "-o", "t.dat", "--bins", "1-3"}, "--level", "1e308"},
        {{"tones", "-o", "t.dat", "--bins", "1-3"}, "--level", "nan"},
        {{"tones", "-o", "t.dat", "--bins", "1-3"}, "--slope", "inf"},
        {{"tones", "-o", "t.dat", "--linear", "100", "--to", "1000"}, "--from", "nan"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(c.option);
        args.push_back(c.value);
        const RunOutput r = run_mtkit(args, dir.path());
        const std::string what = c.args[0] + " " + c.option + " " + c.value;
        EXPECT_EQ(r.status, 2) << what << ": " << r.err;
        EXPECT_EQ(r.err.rfind("mtkit: " + c.option + " must be a number ", 0), 0u) << what << ": " << r.err;
        EXPECT_NE(r.err.find(", not \"" + c.value + "\"\n"), std::string::npos) << what << ": " << r.err;
        EXPECT_LT(r.err.size(), 200u) << what << ": " << r.err;
    }
    for (const char* name : {"out.wav", "out.svg", "p.dat", "t.dat"}) EXPECT_FALSE(file_exists(dir.file(name)));
}

// A stimulus that holds a NaN (blamed on the recording, and converted to
// counts through undefined behaviour) is the stimulus's fault, named with the
// sample, and never converted to counts.
TEST(MtkitAnalyzeBlame, WhatNoStimulusCanHoldIsBlamedOnTheStimulus) {
    TempDir dir;
    write_two_tones(dir);
    ASSERT_EQ(run_mtkit({"export", "m.wav", "s.wav", "--format", "float32"}, dir.path()).status, 0);
    ASSERT_EQ(run_mtkit({"export", "m.wav", "r.wav", "--format", "float32", "--repeat", "6"}, dir.path()).status, 0);
    std::vector<float> stimulus = read_float_wav(dir.file("s.wav"));
    stimulus[100] = std::nanf("");
    write_float_wav(dir.file("s.wav"), stimulus);
    const RunOutput r = run_mtkit({"analyze", "r.wav", "--listing", "m.daf", "--stimulus", "s.wav"}, dir.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("mtkit: s.wav: sample 100 of the stimulus is nan", 0), 0u) << r.err;
    // A stimulus too short to be a period is the stimulus's fault too.
    write_file(dir.file("one.waa"), "One sample\r\n48000\r\n1\r\n0\r\n1000\r\n");
    const RunOutput one = run_mtkit({"analyze", "r.wav", "--listing", "m.daf", "--stimulus", "one.waa"}, dir.path());
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "mtkit: one.waa: the period must be at least 4 samples, not 1\n");
}

// Outside the rates at which libebur128's meter works (it crashed at 16 and
// 17 Hz and refused the others, losing the whole report), info reports
// everything else and says why the meter's figure is missing; so it does
// for a binary file whose unknown rate would decide the meter's
// oversampling.
TEST(MtkitInfoMeter, WithoutTheMetersFigureTheRestIsReportedAndTheReasonGiven) {
    TempDir dir;
    for (const char* rate : {"1", "15", "16", "17", "18", "2822400", "2822401"}) {
        // A tone on bin 3 of 64.
        write_file(dir.file("t.dat"), "Slow\n" + std::to_string(std::stod(rate) * 3 / 64) + ", 0.5, 90\n");
        ASSERT_EQ(run_binary({"/C", "2", "/R", rate, "/L", "64", "t", "t.waa"}, dir.path()).status, 0);
        const RunOutput r = run_mtkit({"info", "--json", "t.waa"}, dir.path());
        ASSERT_EQ(r.status, 0) << rate << ": " << r.err;
        const nlohmann::json j = nlohmann::json::parse(r.out);
        EXPECT_TRUE(j["true_peak_dbfs"].is_number()) << rate;
        const long hz = std::stol(rate);
        if (hz >= 18 && hz <= 2822400) {
            EXPECT_TRUE(j["bs1770_true_peak_dbfs"].is_number()) << rate;
            EXPECT_FALSE(j.contains("bs1770_missing")) << rate;
        } else {
            EXPECT_TRUE(j["bs1770_true_peak_dbfs"].is_null()) << rate;
            EXPECT_EQ(j["bs1770_missing"], "the meter works at 18 to 2822400 Hz, not at " + std::string(rate) + " Hz");
            const RunOutput text = run_mtkit({"info", "t.waa"}, dir.path());
            EXPECT_NE(text.out.find("  BS.1770 peak    none: the meter works at 18 to 2822400 Hz"), std::string::npos)
                << text.out;
        }
    }
    // Rate code 34 holds 88200 Hz (metered 4x), 96000 and 176400 Hz (2x).
    write_file(dir.file("t.dat"), "Fast\n4500, 0.5, 90\n");
    ASSERT_EQ(run_binary({"/R", "96000", "/L", "64", "t"}, dir.path()).status, 0);
    nlohmann::json j = nlohmann::json::parse(run_mtkit({"info", "--json", "t.wav"}, dir.path()).out);
    EXPECT_TRUE(j["bs1770_true_peak_dbfs"].is_null());
    EXPECT_NE(j["bs1770_missing"].get<std::string>().find("give --rate"), std::string::npos);
    const RunOutput given = run_mtkit({"info", "t.wav", "--rate", "96000"}, dir.path());
    EXPECT_NE(given.out.find("dBFS (2x oversampling meter, libebur128)"), std::string::npos) << given.out;
}

// A tone of 839 counts on bin 1 of 8192 moves by at most 0.64 counts from
// one sample to the next, so every sample repeated its neighbour "within
// one count" and the file was taken for a period of one sample: a true
// peak of 0 beside a sample peak of 839, no tones, and the file's own
// listing "no whole period". Its period is the whole file.
TEST(MtkitPeriod, AQuietSlowToneIsOneWholePeriodAndPeaksAtItsAmplitude) {
    TempDir dir;
    write_file(dir.file("q.dat"), "Quiet\n5.859375, 0.0001, 0\n");
    ASSERT_EQ(run_binary({"/A", "0", "q"}, dir.path()).status, 0);
    const RunOutput r = run_mtkit({"info", "--json", "q.wav", "--listing", "q.daf"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    const double amplitude = 1e-4 * 8388607;  // 1 V at 0 dBFS
    EXPECT_EQ(j["period_samples"], 8192);
    EXPECT_EQ(j["repetition_found"], false);
    EXPECT_GE(j["true_peak_counts"].get<double>(), j["sample_peak_counts"].get<double>());
    EXPECT_NEAR(j["true_peak_counts"].get<double>(), amplitude, 0.6);
    EXPECT_NEAR(j["crest_factor"].get<double>(), std::sqrt(2.0), 1e-3);
    ASSERT_EQ(j["tones"].size(), 1u);
    EXPECT_EQ(j["tones"][0]["bin"], 1);
    EXPECT_EQ(j["listing_match"], true);
}

namespace {

// A binary waveform file of n samples that never repeat (a fixed
// pseudo-random sequence of 20-bit counts), rate code 24.
std::string unrepeating_file(std::size_t n) {
    std::string bytes = expected_binary_header(24, "Noise\n", static_cast<std::int32_t>(n), 0);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < n; ++i) {
        state = state * 1664525u + 1013904223u;
        bytes += be24_bytes(static_cast<std::int32_t>(state >> 12) - (1 << 19));
    }
    return bytes;
}

}  // namespace

// A long file that does not repeat is no multitone period: its exact true
// peak (16 transforms of the whole file) and its tones took 39 s and 1.3 GB
// at 20 million samples. Beyond the longest period mtkit analyses, info
// gives the levels and the meter's figure and says why the rest is
// missing; plot and a check against a listing refuse it.
TEST(MtkitLongFiles, BeyondTheLongestAnalysedPeriodInfoSaysWhatItLeavesOut) {
    TempDir dir;
    write_file(dir.file("long.wav"), unrepeating_file((std::size_t{1} << 20) + 1));
    const std::string blanks(16, ' ');
    write_file(dir.file("long.daf"),
               "Noise\r\n" + blanks.substr(3) + "1000,    " + blanks + "1,    " + blanks + "0\r\n\x1a");
    const RunOutput r = run_mtkit({"info", "--json", "long.wav"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const nlohmann::json j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["period_samples"], (1 << 20) + 1);
    EXPECT_TRUE(j["sample_peak_counts"].is_number());
    EXPECT_TRUE(j["bs1770_true_peak_dbfs"].is_number());
    EXPECT_TRUE(j["true_peak_counts"].is_null());
    EXPECT_TRUE(j["tones"].is_null());
    const std::string why = "the period of 1048577 samples is longer than the 1048576";
    EXPECT_EQ(j["period_analysis_missing"].get<std::string>().rfind(why, 0), 0u);
    const RunOutput text = run_mtkit({"info", "long.wav"}, dir.path());
    EXPECT_NE(text.out.find("  true peak       none: " + why), std::string::npos) << text.out;
    const RunOutput listed = run_mtkit({"info", "long.wav", "--listing", "long.daf"}, dir.path());
    EXPECT_EQ(listed.status, 1);
    EXPECT_NE(listed.err.find("mtkit: long.wav: cannot be checked against its listing: " + why), std::string::npos)
        << listed.err;
    const RunOutput plot = run_mtkit({"plot", "long.wav", "long.svg"}, dir.path());
    EXPECT_EQ(plot.status, 1);
    EXPECT_NE(plot.err.find("mtkit: long.wav: there is no period to plot: " + why), std::string::npos) << plot.err;
    EXPECT_FALSE(file_exists(dir.file("long.svg")));
}

// Memory running out is a failure naming the file (it was "out of memory"
// naming nothing, or FFTW's abort, or a read cut short that blamed the
// file's header). AddressSanitizer reserves more address space than any
// such limit leaves, so the test needs a build without it.
TEST(MtkitLongFiles, MemoryRunningOutNamesTheFile) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit leaves AddressSanitizer no room";
#endif
    TempDir dir;
    write_file(dir.file("long.wav"), unrepeating_file(std::size_t{1} << 20));
    for (unsigned long long megabytes : {24ull, 40ull}) {
        const RunOutput r = run_mtkit_with({"info", "long.wav"}, dir.path(), {megabytes << 20, 0});
        EXPECT_EQ(r.status, 1) << megabytes << " MB: " << r.err;
        EXPECT_EQ(r.err.rfind("mtkit: long.wav: not enough memory for ", 0), 0u) << megabytes << " MB: " << r.err;
    }
}

// A text waveform file the reader had to take liberties with converted,
// drew and analysed silently: a sample beyond 24 bits (800000 is -full
// scale once its low 24 bits are kept), a rate beyond 32 bits (saturated),
// a token of 2000 digits (read as four samples, shifting the rest). Each
// is refused with the reader's note (its line, what happened), and --force
// prints the notes and goes on.
TEST(MtkitReaderNotes, ADamagedTextWaveformFileIsRefusedWithTheNotesUnlessForced) {
    TempDir dir;
    write_two_tones(dir);
    ASSERT_EQ(run_binary({"/C", "2", "/A", "-20", "/L", "4096", "m", "good.waa"}, dir.path()).status, 0);
    ASSERT_EQ(run_mtkit({"export", "m.wav", "rec.wav", "--repeat", "4"}, dir.path()).status, 0);
    const std::string good = read_file(dir.file("good.waa"));
    // The samples start on line 5; the rate is on line 2.
    const std::size_t samples_at =
        good.find("\r\n", good.find("\r\n", good.find("\r\n", good.find("\r\n") + 2) + 2) + 2) + 2;
    struct Case {
        std::string name;
        std::string bytes;
        std::string note;
    };
    const std::vector<Case> cases = {
        {"wide.waa", good.substr(0, samples_at) + "800000  " + good.substr(samples_at + 8),
         "1 sample lies outside 24 bits (line 5: \"800000\")"},
        {"rate.waa", std::string("Two tones\r\n99999999999999\r\n") + good.substr(good.find("4096\r\n")),
         "line 2: the sample rate \"99999999999999\" does not fit in 32 bits; it is taken as 2147483647"},
        {"long.waa", good.substr(0, samples_at) + std::string(2000, '7') + "\r\n" + good.substr(samples_at),
         "3 tokens of more than 511 bytes (the first at line 5)"},
    };
    for (const Case& c : cases) {
        write_file(dir.file(c.name), c.bytes);
        const std::vector<std::vector<std::string>> runs = {
            {"export", c.name, "out.wav", "--rate", "48000"},
            {"plot", c.name, "out.svg"},
            {"analyze", "rec.wav", "--listing", "m.daf", "--stimulus", c.name},
        };
        for (const std::vector<std::string>& args : runs) {
            const RunOutput r = run_mtkit(args, dir.path());
            const std::string what = c.name + " " + args[0];
            EXPECT_EQ(r.status, 1) << what << ": " << r.err;
            EXPECT_NE(r.err.find("mtkit: " + c.name + ": " + c.note), std::string::npos) << what << ": " << r.err;
            EXPECT_NE(r.err.find("mtkit: " + c.name + ": is damaged or not as the generator writes it"),
                      std::string::npos)
                << what << ": " << r.err;
        }
        EXPECT_FALSE(file_exists(dir.file("out.wav")));
        EXPECT_FALSE(file_exists(dir.file("out.svg")));
    }
    const RunOutput forced = run_mtkit({"export", "wide.waa", "out.wav", "--force"}, dir.path());
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_NE(forced.err.find("mtkit: wide.waa: warning: 1 sample lies outside 24 bits"), std::string::npos)
        << forced.err;
    EXPECT_TRUE(file_exists(dir.file("out.wav")));
}

// Inputs are read no further than their format lets them hold. /dev/zero
// grew without end (its title line never ends); a pipe that goes on past a
// header's count, and a list or listing larger than any the generator
// reads, are refused where the limit is passed, not after reading it all.
TEST(MtkitInputLimits, ReadingStopsWhereTheFormatsLimitIsPassed) {
    TempDir dir;
    ChildLimits guard;  // the old reading of /dev/zero ran out of memory rather than for ever
#if !defined(__SANITIZE_ADDRESS__)
    guard.address_space_bytes = 512ull << 20;
#endif
    const RunOutput zero = run_mtkit_with({"info", "/dev/zero"}, dir.path(), guard);
    EXPECT_EQ(zero.status, 1);
    EXPECT_EQ(zero.err,
              "mtkit: /dev/zero: line 1: the title line is too long (at most 509 characters and its line end)\n");

    const std::string binary = expected_binary_header(24, "T\n", 10, 0) + std::string(30, '\0');
    const RunOutput piped = run_mtkit_fed({"info", "/dev/stdin"}, dir.path(), binary + std::string(1 << 20, '\1'));
    EXPECT_EQ(piped.status, 1);
    EXPECT_NE(piped.err.find("the header says 10 samples (30 bytes), but more than "), std::string::npos) << piped.err;

    const std::string text = "T\r\n48000\r\n3\r\n0\r\n1\r\n2\r\n3\r\n";
    std::string tokens;
    while (tokens.size() < (1u << 20)) tokens += "7 ";
    const RunOutput text_piped = run_mtkit_fed({"info", "/dev/stdin"}, dir.path(), text + tokens);
    EXPECT_EQ(text_piped.status, 1);
    EXPECT_NE(text_piped.err.find("more than a text waveform file of 3 samples can"), std::string::npos)
        << text_piped.err;

    // A sparse listing of 600 MB: refused by its size, before its bytes.
    const std::string big = dir.file("big.daf");
    write_file(big, "Title\r\n");
    ASSERT_EQ(truncate(big.c_str(), 600ll << 20), 0);
    write_two_tones(dir);
    const RunOutput listing = run_mtkit({"info", "m.wav", "--listing", "big.daf"}, dir.path());
    EXPECT_EQ(listing.status, 1);
    EXPECT_EQ(listing.err,
              "mtkit: big.daf: holds 629145600 bytes, more than a list of 1048576 lines can (536871424 "
              "bytes)\n");
}

// A period given by --length alone is built from the listing in memory
// that grows with it: 2^30 samples took 4.2 GB before the recording of
// 32768 frames was found too short. The recording's length is checked
// first.
TEST(MtkitAnalyzeMemory, ALengthTheRecordingCannotHoldTwiceIsRefusedBeforeAnythingIsBuilt) {
    TempDir dir;
    write_two_tones(dir);
    ASSERT_EQ(run_mtkit({"export", "m.wav", "rec.wav", "--repeat", "8"}, dir.path()).status, 0);
    ChildLimits limits;
#if !defined(__SANITIZE_ADDRESS__)
    limits.address_space_bytes = 512ull << 20;
#endif
    const RunOutput r = run_mtkit_with(
        {"analyze", "rec.wav", "--listing", "m.daf", "--length", "1073741824", "--rate", "48000"}, dir.path(), limits);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "mtkit: rec.wav: holds 32768 frames, fewer than two periods of 1073741824 samples (--length): nothing "
              "can be measured\n");
}

// SIGINT, SIGTERM and SIGHUP in the middle of a long export left its
// temporary file behind. It is removed, and the process still dies by the
// signal. (A file size limit keeps a run the signal missed from filling
// the disk.)
TEST(MtkitOutputs, ASignalDuringAWriteRemovesTheTemporaryFileAndEndsTheRunByTheSignal) {
    TempDir dir;
    write_file(dir.file("one.waa"), "One sample\r\n48000\r\n1\r\n0\r\n1000\r\n");
    for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        const int pid = start_mtkit({"export", "one.waa", "out.wav", "--format", "float32", "--repeat", "2000000000"},
                                    dir.path(), {0, 1ull << 30});
        ASSERT_GT(pid, 0);
        // Wait for the temporary file.
        bool writing = false;
        for (int i = 0; i < 20000 && !writing; ++i) {
            for (const std::string& name : files_in(dir.path()))
                writing = writing || name.find(".tmp-") != std::string::npos;
            if (!writing) usleep(500);
        }
        EXPECT_TRUE(writing);
        kill(pid, signal_number);
        const RunOutput r = wait_for_mtkit(pid);
        EXPECT_EQ(r.signal, signal_number) << "status " << r.status;
        EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"one.waa"}) << strsignal(signal_number);
    }
}

// A legal output name of 254 or 255 bytes was refused, the temporary
// name's suffix taking it past the limit; and an existing output's mode
// was replaced by what the umask leaves (a 0444 file became 0644).
TEST(MtkitOutputs, LongNamesAreWrittenAndAReplacedFileKeepsItsMode) {
    TempDir dir;
    write_file(dir.file("one.waa"), "One sample\r\n48000\r\n1\r\n0\r\n1000\r\n");
    for (std::size_t length : {250u, 254u, 255u}) {
        const std::string name = std::string(length - 4, 'n') + ".wav";
        const RunOutput r = run_mtkit({"export", "one.waa", name}, dir.path());
        EXPECT_EQ(r.status, 0) << length << ": " << r.err;
        EXPECT_TRUE(file_exists(dir.file(name))) << length;
        std::remove(dir.file(name).c_str());
    }
    EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"one.waa"});
    for (mode_t mode : {0444u, 0640u, 0600u, 0664u}) {
        const std::string out = dir.file("kept.wav");
        write_file(out, "old");
        ASSERT_EQ(chmod(out.c_str(), mode), 0);
        const RunOutput r = run_mtkit({"export", "one.waa", "kept.wav"}, dir.path());
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat info {};
        ASSERT_EQ(stat(out.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
        EXPECT_NE(read_file(out), "old");
        std::remove(out.c_str());
    }
}

// A picture whose writes failed (a file size limit, /dev/full through a
// link) was put in place truncated, with status 0: only an empty file was
// refused. Every write and the close of a picture are checked.
TEST(MtkitOutputs, APictureThatCannotBeWrittenIsAFailureAndLeavesNothing) {
    TempDir dir;
    write_two_tones(dir);
    ASSERT_EQ(run_mtkit({"export", "m.wav", "rec.wav", "--repeat", "4"}, dir.path()).status, 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("full.png").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("full.svg").c_str()), 0);
    const std::vector<std::string> plot{"plot", "m.wav"};
    const std::vector<std::string> analyze{"analyze", "rec.wav", "--listing", "m.daf", "--stimulus", "m.wav", "--plot"};
    struct Case {
        std::vector<std::string> args;
        std::string picture;
        unsigned long long size_limit;
        std::string reason;
    };
    const Case cases[] = {
        {plot, "full.png", 0, "No space left on device"},
        {analyze, "full.svg", 0, "No space left on device"},
        {plot, "small.svg", 16384, "File too large"},
        {analyze, "small.png", 16384, "File too large"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(c.picture);
        const RunOutput r = run_mtkit_with(args, dir.path(), {0, c.size_limit});
        EXPECT_EQ(r.status, 1) << args[0] << " " << c.picture << ": " << r.err;
        EXPECT_NE(r.err.find("mtkit: " + c.picture + ": cannot write the picture: " + c.reason), std::string::npos)
            << r.err;
    }
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"m.dat", "m.wav", "m.daf", "rec.wav"}));
}

// JSON carries UTF-8 only: a title or file name in Latin-1 ("\xB0" for
// the degree sign) failed every JSON output ("invalid UTF-8 byte", naming
// no file), after tones and phases had put their list in place. Each byte
// that is no part of a UTF-8 character becomes the Latin-1 character of
// its value; valid UTF-8 stays as it is.
TEST(MtkitJson, BytesThatAreNotUtf8AreCarriedAsLatin1Characters) {
    TempDir dir;
    struct Case {
        std::string title;
        std::string json;
    };
    const Case cases[] = {
        {"90\xb0 phase", "90\u00b0 phase"},
        {"caf\xc3\xa9", "caf\u00e9"},  // UTF-8 already
        {"cut \xc3", "cut \u00c3"},    // a lead byte without its continuation
        {"overlong \xc0\xaf", "overlong \u00c0\u00af"},
        {"surrogate \xed\xa0\x80", "surrogate \u00ed\u00a0\u0080"},
        {"\xff\xfe", "\u00ff\u00fe"},
    };
    std::string samples;
    for (int i = 0; i < 64; ++i) samples += be24_bytes(i % 2 == 0 ? 1000 : -1000);
    for (const Case& c : cases) {
        write_file(dir.file("t.wav"), expected_binary_header(24, c.title, 64, 0) + samples);
        const RunOutput r = run_mtkit({"info", "--json", "t.wav"}, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out)["title"], c.json);
    }
    // A file name, and the verbs that write a list as well as JSON.
    write_file(dir.file("n\xb0.wav"), expected_binary_header(24, "T", 64, 0) + samples);
    const RunOutput named = run_mtkit({"info", "--json", "n\xb0.wav"}, dir.path());
    ASSERT_EQ(named.status, 0) << named.err;
    EXPECT_EQ(nlohmann::json::parse(named.out)["file"], "n\u00b0.wav");
    const RunOutput tones =
        run_mtkit({"tones", "--json", "-o", "t\xb0.dat", "--bins", "3,5", "--title", "At 90\xb0 (dB)"}, dir.path());
    ASSERT_EQ(tones.status, 0) << tones.err;
    EXPECT_EQ(nlohmann::json::parse(tones.err)["output"], "t\u00b0.dat");
    EXPECT_EQ(read_file(dir.file("t\xb0.dat")).rfind("At 90\xb0 (dB)\n", 0), 0u);
    const RunOutput phases =
        run_mtkit({"phases", "--json", "t\xb0.dat", "-o", "p.dat", "--method", "newman"}, dir.path());
    ASSERT_EQ(phases.status, 0) << phases.err;
    EXPECT_EQ(nlohmann::json::parse(phases.err)["input"], "t\u00b0.dat");
}

// A long export shows its progress on a terminal, rewritten in place and
// cleared at the end; on anything else it shows none.
TEST(MtkitExport, ALongExportShowsItsProgressOnATerminalOnly) {
    TempDir dir;
    write_file(dir.file("one.waa"), "One sample\r\n48000\r\n1\r\n0\r\n1000\r\n");
    const std::vector<std::string> args{"export", "one.waa", "long.wav", "--format", "pcm16", "--repeat", "8388608"};
    const RunOutput terminal = run_mtkit_on_terminal(args, dir.path());
    EXPECT_EQ(terminal.status, 0) << terminal.out;
    EXPECT_NE(terminal.out.find("\rexport: 0% of 8388608 frames written\033[K"), std::string::npos) << terminal.out;
    EXPECT_NE(terminal.out.find("\rexport: 100% of 8388608 frames written\033[K\r\033[K"), std::string::npos)
        << terminal.out;
    const RunOutput piped = run_mtkit(args, dir.path());
    EXPECT_EQ(piped.status, 0);
    EXPECT_EQ(piped.err.find("export: "), std::string::npos) << piped.err;
    EXPECT_EQ(read_file(dir.file("long.wav")).size(), 44u + 2 * 8388608u);
}

// What cannot be a level is refused: a listing amplitude of 1e4000 (its
// 80 bits can state it, a double cannot) gave a scale of 0, levels of
// "-nan" and "match no"; a level option of 1e308 dB, or a slope that takes
// a tone beyond the range a level may have, wrote the amplitudes. And a
// refusal of a long recipe names the first tones and counts the rest (it
// was 1 MB long).
TEST(MtkitLevels, WhatCannotBeALevelIsRefusedAndMessagesStayShort) {
    TempDir dir;
    write_two_tones(dir);
    const std::string listing = read_file(dir.file("m.daf"));
    // The first tone's amplitude (0.5, on line 2) made 1e4000, and the same
    // in a list in dB.
    const std::size_t title_end = listing.find("\r\n") + 2;
    std::string tones = listing.substr(title_end);
    tones.replace(tones.find("0.5"), 3, "1e4000");
    write_file(dir.file("huge.daf"), listing.substr(0, title_end) + tones);
    write_file(dir.file("huge_db.daf"), "Two tones (dB)\r\n" + tones);
    ASSERT_EQ(run_mtkit({"export", "m.wav", "rec.wav", "--repeat", "3"}, dir.path()).status, 0);
    for (const char* name : {"huge.daf", "huge_db.daf"}) {
        for (const std::vector<std::string>& args : {std::vector<std::string>{"info", "m.wav", "--listing", name},
                                                     std::vector<std::string>{"analyze", "rec.wav", "--listing", name,
                                                                              "--length", "4096", "--rate", "48000"}}) {
            const RunOutput r = run_mtkit(args, dir.path());
            EXPECT_EQ(r.status, 1) << args[0] << " " << name;
            EXPECT_NE(r.err.find(std::string("mtkit: ") + name + ": line 2: the amplitude 1e+4000"), std::string::npos)
                << r.err;
        }
    }
    const RunOutput slope =
        run_mtkit({"tones", "-o", "t.dat", "--bins", "1-3", "--level", "900", "--slope", "900"}, dir.path());
    EXPECT_EQ(slope.status, 1);
    EXPECT_NE(slope.err.find("beyond the 1000 dB either way that a level may be"), std::string::npos) << slope.err;
    EXPECT_FALSE(file_exists(dir.file("t.dat")));

    const RunOutput dropped =
        run_mtkit({"tones", "-o", "t.dat", "--linear", "10", "--from", "30000", "--to", "1000000"}, dir.path());
    EXPECT_EQ(dropped.status, 1);
    EXPECT_LT(dropped.err.size(), 600u) << dropped.err.size();
    EXPECT_NE(dropped.err.find("  ... and 96996 more\n97001 tones asked for, 0 kept (0 moved), 97001 dropped"),
              std::string::npos)
        << dropped.err;
}
