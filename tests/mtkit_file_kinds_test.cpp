// Every verb given a file of the wrong kind names what the file is and
// what it expected, instead of reporting the wrong kind's symptoms as the
// damage of the right one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/files.h"
#include "support/processes.h"

using namespace multitone::testing;

namespace {

// One file of every kind mtkit reads, made by the programs themselves.
struct Kinds {
    TempDir dir;
    Kinds() {
        write_file(dir.file("list.dat"), "Two tones\n1000, 0.5, 90\n3000, 0.25, 0\n");
        EXPECT_EQ(run_binary({"/L", "1024", "/S", "4096", "list", "wave.wav", "list.daf"}, dir.path()).status, 0);
        EXPECT_EQ(run_binary({"/C", "2", "/L", "1024", "list", "text.waa", "text.daf"}, dir.path()).status, 0);
        EXPECT_EQ(run_mtkit({"export", "wave.wav", "audio.wav"}, dir.path()).status, 0);
        write_file(dir.file("empty"), "");
    }
};

struct Kind {
    const char* file;
    const char* name;  // as the message names it
};

const Kind component_list{"list.dat", "a component list"};
const Kind listing{"list.daf", "a listing (.daf)"};
const Kind binary{"wave.wav", "a binary waveform file"};
const Kind text{"text.waa", "a text waveform file (.waa)"};
const Kind audio{"audio.wav", "an audio file"};
const Kind empty{"empty", "an empty file"};

}  // namespace

TEST(MtkitFileKinds, EveryVerbNamesAWrongKindAndWhatItExpected) {
    Kinds k;
    // Each input of each verb; "@" stands for the file under test, the
    // other arguments being of the right kind.
    const struct {
        std::vector<std::string> args;
        std::vector<Kind> wrong;
        const char* expected;
    } inputs[] = {
        {{"info", "@"}, {component_list, listing, empty}, "a waveform file or an audio file"},
        {{"info", "wave.wav", "--listing", "@"}, {component_list, binary, text, audio, empty}, "a listing (.daf)"},
        {{"plot", "@", "p.svg"}, {component_list, listing, empty}, "a waveform file or an audio file"},
        {{"plot", "wave.wav", "p.svg", "--listing", "@"},
         {component_list, binary, text, audio, empty},
         "a listing (.daf)"},
        {{"phases", "@", "-o", "out.dat"}, {binary, text, audio}, "a component list (.dat)"},
        {{"render", "@", "-o", "out.flac"}, {binary, text, audio}, "a component list (.dat)"},
        // export's audio inputs are its own matter (several inputs make one file).
        {{"export", "@", "out.flac"}, {component_list, listing, empty}, "a waveform file multitone writes"},
        {{"analyze", "@", "--listing", "list.daf", "--stimulus", "wave.wav"},
         {component_list, listing, binary, text, empty},
         "an audio file (a recording)"},
        {{"analyze", "audio.wav", "--listing", "@", "--stimulus", "wave.wav"},
         {component_list, binary, text, audio, empty},
         "a listing (.daf)"},
        {{"analyze", "audio.wav", "--listing", "list.daf", "--stimulus", "@"},
         {component_list, listing, empty},
         "a waveform file or an audio file"},
        // measure reads its files before it opens any audio device.
        {{"measure", "--listing", "@", "--stimulus", "wave.wav"},
         {component_list, binary, text, audio, empty},
         "a listing (.daf)"},
        {{"measure", "--listing", "list.daf", "--stimulus", "@"},
         {component_list, listing, empty},
         "a waveform file or an audio file"},
    };
    for (const auto& input : inputs) {
        for (const Kind& kind : input.wrong) {
            std::vector<std::string> args = input.args;
            for (std::string& a : args) {
                if (a == "@") a = kind.file;
            }
            SCOPED_TRACE(::testing::PrintToString(args));
            const RunOutput r = run_mtkit(args, k.dir.path());
            EXPECT_EQ(r.status, 1);
            const std::string said =
                std::string("mtkit: ") + kind.file + ": is " + kind.name + ", not " + input.expected;
            EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
            for (const char* out : {"out.dat", "out.flac", "p.svg"}) EXPECT_FALSE(file_exists(k.dir.file(out))) << out;
        }
    }
}

TEST(MtkitFileKinds, TheMessageSaysWhatToDo) {
    Kinds k;
    const struct {
        std::vector<std::string> args;
        const char* err;
    } cases[] = {
        {{"info", "wave.wav", "--listing", "list.dat"},
         "mtkit: list.dat: is a component list, not a listing (.daf): run multitone on it first\n"},
        {{"info", "list.daf"},
         "mtkit: list.daf: is a listing (.daf), not a waveform file or an audio file: give the waveform file "
         "multitone wrote with it\n"},
        {{"analyze", "wave.wav", "--listing", "list.daf", "--stimulus", "wave.wav"},
         "mtkit: wave.wav: is a binary waveform file, not an audio file (a recording): a recording is an audio file "
         "(mtkit export writes one of a waveform file)\n"},
        {{"phases", "wave.wav", "-o", "out.dat"},
         "mtkit: wave.wav: is a binary waveform file, not a component list (.dat): give the component list (.dat) it "
         "was made from\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const RunOutput r = run_mtkit(c.args, k.dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(MtkitFileKinds, TheRightKindsPassAndADamagedOneIsNamedForItsDamage) {
    Kinds k;
    // A listing reads as a component list, as multitone reads it.
    EXPECT_EQ(run_mtkit({"phases", "list.daf", "-o", "out.dat", "--method", "newman"}, k.dir.path()).status, 0);
    // A listing cut short (its run failed) is a damaged listing, not a component list.
    std::string daf = read_file(k.dir.file("list.daf"));
    ASSERT_EQ(daf.back(), '\x1a');
    daf.pop_back();
    write_file(k.dir.file("cut.daf"), daf);
    const RunOutput cut = run_mtkit({"info", "wave.wav", "--listing", "cut.daf"}, k.dir.path());
    EXPECT_EQ(cut.status, 1);
    EXPECT_NE(cut.err.find("cut short"), std::string::npos) << cut.err;
    // So is a listing with one line spoilt.
    std::string spoilt = read_file(k.dir.file("list.daf"));
    spoilt.replace(spoilt.find("\r\n") + 2, 5, "x?!#@");
    write_file(k.dir.file("spoilt.daf"), spoilt);
    const RunOutput bad = run_mtkit({"info", "wave.wav", "--listing", "spoilt.daf"}, k.dir.path());
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("mtkit: spoilt.daf: line 2"), std::string::npos) << bad.err;
}
