// The component list read whole: the components it finds are the ones the
// built generator places from the same bytes, the spans hold the numbers'
// text, and an over-long line is refused with its number.
#include "input/component_list_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "input/listing_reader.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Every rule of the reader in one list: CR LF ends, a NUL cutting a line,
// a comma not right behind a number, two fields, text behind the numbers,
// exponents that end where a digit is missing, and a byte 26 ending it all.
const std::string tricky_list = std::string("Levels in dB\r\n") +
                                "100, -3, 45\r\n"
                                "  200 ,1,2\n"
                                "300,1\n"
                                "400, 2, 5e1 trailing text\n"
                                "comment line\n" +
                                std::string("500, 1, 10\0, 3 hidden\n", 22) +
                                "\n"
                                "600, -1,x\n"
                                "\t700.5e1,\t1.5,1e5e5\n"
                                "2000, 1.5e, 3\n"
                                "800, 1, 7\r\n"
                                "\x1a"
                                "900, 1, 0\n";

}  // namespace

TEST(ComponentListText, FindsWhatTheGeneratorPlaces) {
    const ComponentListText list = parse_component_list_text(tricky_list);
    EXPECT_EQ(list.title, "Levels in dB");
    EXPECT_TRUE(list.amplitude_in_db);

    TempDir dir;
    write_file(dir.file("tricky.dat"), tricky_list);
    const RunOutput run = run_binary({"/W", "tricky.dat", "out"}, dir.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    const Listing listing = parse_listing(read_file(dir.file("out.daf")));

    std::vector<const ComponentListLine*> components;
    for (const ComponentListLine& line : list.lines) {
        if (line.is_component()) components.push_back(&line);
    }
    ASSERT_EQ(components.size(), listing.components.size());
    ASSERT_EQ(list.component_count(), listing.components.size());
    for (std::size_t i = 0; i < components.size(); ++i) {
        const ComponentListLine& c = *components[i];
        const ListedComponent& l = listing.components[i];
        SCOPED_TRACE(c.text);
        EXPECT_EQ(std::lround(c.values.frequency_hz * 8192 / 48000),
                  std::lround(static_cast<double>(l.frequency_hz) * 8192 / 48000));
        EXPECT_NEAR(c.values.amplitude, static_cast<double>(l.amplitude), 1e-9);
        EXPECT_NEAR(c.values.phase_deg, static_cast<double>(l.phase_deg), 1e-9 * std::fabs(c.values.phase_deg));
    }
}

TEST(ComponentListText, LinesAndSpans) {
    const ComponentListText list = parse_component_list_text(tricky_list);
    struct Expected {
        int line;
        std::string text;
        int fields;
        std::string frequency, amplitude, phase;
    };
    const std::vector<Expected> expected = {
        {2, "100, -3, 45", 3, "100", "-3", "45"},
        {3, "  200 ,1,2", 1, "200", "", ""},
        {4, "300,1", 2, "300", "1", ""},
        {5, "400, 2, 5e1 trailing text", 3, "400", "2", "5e1"},
        {6, "comment line", 0, "", "", ""},
        {7, "500, 1, 10", 3, "500", "1", "10"},
        {8, "", 0, "", "", ""},
        {9, "600, -1,x", 2, "600", "-1", ""},
        {10, "\t700.5e1,\t1.5,1e5e5", 3, "700.5e1", "1.5", "1e5"},
        {11, "2000, 1.5e, 3", 2, "2000", "1.5", ""},
        {12, "800, 1, 7", 3, "800", "1", "7"},
    };
    ASSERT_EQ(list.lines.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const ComponentListLine& got = list.lines[i];
        const Expected& want = expected[i];
        SCOPED_TRACE(want.text);
        EXPECT_EQ(got.line, want.line);
        EXPECT_EQ(got.text, want.text);
        EXPECT_EQ(got.fields, want.fields);
        auto span_text = [&](const TextSpan& s) { return got.text.substr(s.begin, s.end - s.begin); };
        EXPECT_EQ(want.fields >= 1 ? span_text(got.frequency) : "", want.frequency);
        EXPECT_EQ(want.fields >= 2 ? span_text(got.amplitude) : "", want.amplitude);
        EXPECT_EQ(want.fields >= 3 ? span_text(got.phase) : "", want.phase);
    }
}

TEST(ComponentListText, EmptyInputsAndTitles) {
    EXPECT_TRUE(parse_component_list_text("").lines.empty());
    EXPECT_EQ(parse_component_list_text("").title, "");
    const ComponentListText title_only = parse_component_list_text("100, 1, 0");
    EXPECT_EQ(title_only.title, "100, 1, 0");  // the first line is the title, whatever it holds
    EXPECT_EQ(title_only.component_count(), 0u);
    EXPECT_FALSE(parse_component_list_text("Volts\n1, 1\n").amplitude_in_db);
    EXPECT_EQ(parse_component_list_text("\x1a"
                                        "dB\n1, 1\n")
                  .title,
              "");
}

// 510 characters and a line feed are one too many, on the title and behind
// it; 509 and a line feed are read.
TEST(ComponentListText, RefusesTheLinesTheGeneratorRefuses) {
    const std::string longest(509, 'x');
    EXPECT_EQ(parse_component_list_text("t\n" + longest + "\n1, 1\n").component_count(), 1u);
    struct Case {
        std::string bytes;
        std::string message;
    };
    const std::vector<Case> cases = {
        {std::string(510, 'x') + "\n1, 1\n", "line 1"},
        {"t\n1, 1\n" + std::string(510, 'x') + "\n", "line 3"},
        {"t\n1, 1\n\n" + std::string(600, 'x'), "line 4"},
    };
    for (const Case& c : cases) {
        try {
            parse_component_list_text(c.bytes);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const ComponentListError& e) {
            EXPECT_EQ(e.where(), c.message);
            EXPECT_EQ(std::string(e.what()),
                      c.message + ": the line is too long: a line holds at most 509 characters and its line feed");
        }
        // The generator refuses the same bytes (its fatal error 3).
        TempDir dir;
        write_file(dir.file("long.dat"), c.bytes);
        EXPECT_EQ(run_binary({"/W", "long.dat", "out"}, dir.path()).status, 3);
    }
}
