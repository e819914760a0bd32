/*
 * Runs the built program and the in-process version on the same list and expects the same console
 * text and waveform bytes.
 */
#include <gtest/gtest.h>

#include "test_support.h"

using namespace multitone::testing;

TEST(EndToEnd, DefaultRunWritesBothFiles) {
    TempDir dir;
    write_file(dir.file("tone.dat"), "Tone\r\n1000, 0.5, 90\r\n");
    RunOutput binary = run_binary({"tone"}, dir.path());
    EXPECT_EQ(binary.status, 0);
    // A 256-byte header and 8192 samples of 3 bytes: 256 + 24576 = 24832.
    EXPECT_EQ(read_file(dir.file("tone.wav")).size(), 24832u);
    std::string listing = read_file(dir.file("tone.daf"));
    ASSERT_FALSE(listing.empty());
    EXPECT_EQ(listing.back(), '\x1a');
    RunOutput in_process = run_in_process({"tone", "again"}, dir.path());
    EXPECT_EQ(in_process.status, 0);
    // Only the file names may differ between the two console texts.
    EXPECT_EQ(in_process.out, binary.out.replace(binary.out.find("tone.wav"), 8, "again.wav")
                                  .replace(binary.out.find("tone.daf"), 8, "again.daf"));
    EXPECT_EQ(read_file(dir.file("again.wav")), read_file(dir.file("tone.wav")));
}
