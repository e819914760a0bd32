// The bundled examples run as the README shows them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone::testing;

namespace {

// The folder is compiled in as a string literal, so the examples are found whatever directory the
// test is started from.
std::string example(const std::string& name) {
    return read_file(std::string(MULTITONE_SOURCE_DIR) + "/examples/" + name);
}

// The format must hold exactly three long double conversions, as the compiler cannot check a
// format passed in at run time. Three 17-character columns with their separators take 61
// characters, well within the buffer.
std::string format(const char* fmt, long double a, long double b, long double c) {
    char buf[128];
    std::snprintf(buf, sizeof buf, fmt, a, b, c);
    return buf;
}

}  // namespace

TEST(Examples, OneKilohertzToneWithoutWaveformGivesReportAndListing) {
    TempDir dir;
    write_file(dir.file("tone1k.dat"), example("tone1k.dat"));
    RunOutput run = run_binary({"/W", "tone1k"}, dir.path());

    // 1000 Hz in 8192 samples at 48 kHz is 170.67 cycles, rounded to 171;
    // bin 171 lies at 171 * 48000 / 8192 Hz.
    const long double placed_hz = 171.0L * 48000.0L / 8192.0L;
    // Exact equality is sound here: 8192 is a power of two, so 8208000 / 8192 has a finite binary
    // form.
    ASSERT_EQ(placed_hz, 1001.953125L);
    char report_line[128];
    std::snprintf(report_line, sizeof report_line, "\nGenerating Component = %8ld cycles of %17.9Lg Hz at %Lg ", 171L,
                  placed_hz, 0.5L);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, std::string("\nConverting \"tone1k.dat\" to \"tone1k.wav\" and \"tone1k.daf\".") + report_line +
                           "\nUsing sample rate of 48000 Hz\n");
    // The expected line above comes from the same kind of printf format, so this check pins the
    // digits as literal text: 1001.953125 cut to nine significant digits.
    EXPECT_NE(run.out.find("cycles of        1001.95312 Hz"), std::string::npos);

    EXPECT_EQ(read_file(dir.file("tone1k.daf")), "One tone of 0.5 V at 1 kHz, cosine phase\r\n" +
                                                     format("%17.9Lg,    %17.9Lg,    %17.9Lg", placed_hz, 0.5L, 90.0L) +
                                                     "\r\n\x1a");
    // The report names tone1k.wav even under /W, yet the file is not created.
    EXPECT_FALSE(file_exists(dir.file("tone1k.wav")));
}

TEST(Examples, EveryExampleRunsToCompletion) {
    for (const char* name : {"tone1k", "third_octave", "levels_db"}) {
        SCOPED_TRACE(name);
        TempDir dir;
        // Each example is copied into a fresh folder, so the outputs never land beside the
        // originals.
        write_file(dir.file(std::string(name) + ".dat"), example(std::string(name) + ".dat"));
        RunOutput run = run_binary({name}, dir.path());
        EXPECT_EQ(run.status, 0) << run.err;
        // Without /L or /S the waveform has the default 8192 samples, which makes the file 24832
        // bytes long.
        EXPECT_EQ(read_file(dir.file(std::string(name) + ".wav")).size(), 256u + 3u * 8192u);
        std::string listing = read_file(dir.file(std::string(name) + ".daf"));
        // This has to stop the test, because back() on an empty string is undefined.
        ASSERT_FALSE(listing.empty());
        EXPECT_EQ(listing.back(), '\x1a');
    }
}
