// Every kind of file the toolkit reads, made by the programs themselves,
// told apart by its content.
#include "wavefile/file_kind.h"

#include <gtest/gtest.h>

#include <string>

#include "support/files.h"
#include "support/processes.h"

using namespace multitone;
using namespace multitone::testing;

// Builds one sample of each kind in a temporary directory, then hands each file's content to
// file_kind_of and compares the kind found. The order matters: the generator turns tone.dat into
// tone.wav, tone.daf, text.waa and text.daf, and the exports then read tone.wav.
TEST(FileKind, EachFileTheProgramsWriteIsToldApart) {
    TempDir dir;
    write_file(dir.file("tone.dat"), "Two tones\r\n1000, 0.5, 90\r\n3000, 0.25\r\n");
    write_file(dir.file("db.dat"), "In dB\n; a comment\n100, -20, 0\n");
    ASSERT_EQ(run_binary({"/L", "1024", "tone", "tone.wav"}, dir.path()).status, 0);
    ASSERT_EQ(run_binary({"/C", "2", "/L", "1024", "tone", "text.waa", "text.daf"}, dir.path()).status, 0);
    for (const char* out : {"e.wav", "e.flac", "e.aiff", "e.w64", "e.caf"}) {
        // Without a successful export the table below would have no file to read, so a failure
        // here ends the test.
        ASSERT_EQ(run_mtkit({"export", "tone.wav", out}, dir.path()).status, 0) << out;
    }
    write_file(dir.file("empty"), "");
    write_file(dir.file("prose.txt"), "Dear reader,\nthis is no list.\nNor is this.\n");
    // A title with no component after it still counts as a list, while prose.txt, whose second
    // line holds no numbers, does not.
    write_file(dir.file("title_only.dat"), "Nothing yet\n");
    const struct {
        const char* file;
        FileKind kind;
    } cases[] = {
        {"tone.dat", FileKind::component_list},
        {"db.dat", FileKind::component_list},
        {"title_only.dat", FileKind::component_list},
        {"tone.wav", FileKind::binary_waveform},
        {"text.waa", FileKind::text_waveform},
        {"tone.daf", FileKind::listing},
        {"text.daf", FileKind::listing},
        {"e.wav", FileKind::audio},
        {"e.flac", FileKind::audio},
        {"e.aiff", FileKind::audio},
        {"e.w64", FileKind::audio},
        {"e.caf", FileKind::audio},
        {"empty", FileKind::empty},
        {"prose.txt", FileKind::unknown},
    };
    for (const auto& c : cases) {
        // The kinds are compared by name so that a mismatch prints readable words.
        EXPECT_EQ(file_kind_name(file_kind_of(read_file(dir.file(c.file)))), file_kind_name(c.kind)) << c.file;
    }
}
