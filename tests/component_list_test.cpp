// The component-line grammar and the two passes over the component list.
#include "input/component_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "input/line_reader.h"
#include "input/scan.h"
#include "support/stages.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// One listing line as the listing file stores it.
std::string listing_line(long double hz, long double amplitude, long double phase) {
    char text[128];
    std::snprintf(text, sizeof text, "%17.9Lg,    %17.9Lg,    %17.9Lg\r\n", hz, amplitude, phase);
    return text;
}

// With the defaults a bin is 48000 / 8192 = 5.859375 Hz.
constexpr long double bin_hz = 5.859375L;

// Hands each component of the list to placement, as the conversion
// sequences do.
void read_components(TextStage& s) {
    read_component_list(s.reader(), &s.ctx().list.component_count,
                        [&](const ComponentLine& line) { s.place(line.frequency_hz, line.amplitude, line.phase_deg); });
}

// Reads the title and then the list.
void read_list(TextStage& s) {
    s.reader().read_line();
    read_components(s);
}

}  // namespace

TEST(ComponentLine, GrammarOfTheFormattedScan) {
    struct Case {
        std::string line;
        int fields;
        std::vector<double> values;
    };
    const std::vector<Case> cases = {
        {"1000, 0.5, 90", 3, {1000, 0.5, 90}},
        {"1000,0.5,90", 3, {1000, 0.5, 90}},
        {"1e3,   0.5,90 deg", 3, {1000, 0.5, 90}},
        {" \t1000,\t0.5,\t90\n", 3, {1000, 0.5, 90}},
        {"+1000, +.5, +9", 3, {1000, 0.5, 9}},
        {"-5, -0.5e-1, -90", 3, {-5, -0.05, -90}},
        {".5, 5., 1E2", 3, {0.5, 5, 100}},
        {"1000, 0.5, 90, 7", 3, {1000, 0.5, 90}},
        {"1000, 0.5", 2, {1000, 0.5}},
        {"1000, 0.5\n", 2, {1000, 0.5}},
        {"1000, 0.5 , 90", 2, {1000, 0.5}},
        // The exponent counts only with a digit behind it.
        {"1e,0.5,3", 1, {1}},
        {"5e-, 1", 1, {5}},
        {"1e+5, 2", 2, {100000, 2}},
        // Only decimal forms: "0x1p3" is 0 followed by text.
        {"0x1p3, 1, 2", 1, {0}},
        {"1000 , 0.5, 90", 1, {1000}},
        {"1000 0.5 90", 1, {1000}},
        {"1000,, 0.5", 1, {1000}},
        {"1000", 1, {1000}},
        // Non-finite values are not read, so the scan stops at them.
        {"1000, nan, 0", 1, {1000}},
        {"1000, 0.5, inf", 2, {1000, 0.5}},
        {"1000, 0.5, 1e999", 2, {1000, 0.5}},
        {"nan, 1, 2", 0, {}},
        {"infinity, 1", 0, {}},
        {"1e400, 1, 2", 0, {}},
        {"-.e5, 1", 0, {}},
        {"", 0, {}},
        {"text 1000, 1, 0", 0, {}},
        {", 1000, 1", 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        ComponentLine line{-1, -1, -1};
        ASSERT_EQ(scan_component_line(c.line.c_str(), &line), c.fields);
        const double values[3] = {line.frequency_hz, line.amplitude, line.phase_deg};
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(values[i], i < c.values.size() ? c.values[i] : -1) << "field " << i;
        }
    }
}

TEST(ComponentList, CountsInTheFirstPassAndPlacesInFileOrderInTheSecond) {
    std::string list = "1000, 1, 0\n; the title above reads as a component but is none\n";
    for (int i = 1; i <= 10; ++i) {
        list += "comment " + std::to_string(i) + "\n\n";
        list += std::to_string(i * 1500) + ", " + std::to_string(i) + ", " + std::to_string(10 * i) + "\n";
    }
    list += "1000 , 0.5, 90\n1000 0.5 90\n1000\n";
    TextStage s(list);
    read_list(s);
    EXPECT_EQ(s.ctx().list.component_count, 10);
    // Frequency i * 1500 Hz lies exactly on bin 256 * i.
    std::string expected;
    for (int i = 1; i <= 10; ++i) expected += listing_line(i * 1500.0L, i, 10.0L * i);
    EXPECT_EQ(s.listing(), expected);
}

TEST(ComponentList, ALineWithoutPhaseGetsPhaseZero) {
    // Phases read before or after the two-number line, in either pass,
    // must not leak into it.
    TextStage s("T\n1000, 0.5, 90\n6000, 0.25\n2000, 1, 45\n");
    read_list(s);
    EXPECT_EQ(s.ctx().list.component_count, 3);
    EXPECT_EQ(s.listing(),
              listing_line(171 * bin_hz, 0.5L, 90) + listing_line(6000, 0.25L, 0) + listing_line(341 * bin_hz, 1, 45));
    TextStage first("T\n6000, 0.25\n1000, 0.5, 90\n");
    read_list(first);
    EXPECT_EQ(first.listing(), listing_line(6000, 0.25L, 0) + listing_line(171 * bin_hz, 0.5L, 90));
}

TEST(ComponentList, EmptyOrTitleOnlyListsPlaceNothing) {
    for (const char* input : {"", "Only a title\n", "1000, 1, 0", "T\n\n; nothing\n"}) {
        SCOPED_TRACE(input);
        TextStage s(input);
        read_list(s);
        EXPECT_EQ(s.ctx().list.component_count, 0);
        EXPECT_EQ(s.out(), "");
        EXPECT_EQ(s.listing(), "");
    }
}

TEST(ComponentList, TooLongALineIsFoundBeforeAnythingIsPlaced) {
    TextStage s("T\n1000, 1, 0\n" + std::string(700, '9') + "\n2000, 1, 0\n");
    s.reader().read_line();
    EXPECT_EQ(fatal_code_of([&] { read_components(s); }), 3);
    EXPECT_EQ(s.out(), "");
    EXPECT_EQ(s.listing(), "");
}

// The /X phase of the first component needs the total from the counting
// pass: (170 * 170 / 4) * 180 = 1300500 reduces to 180.
TEST(ComponentList, CountIsKnownBeforeTheFirstComponentIsPlaced) {
    TextStage s("T\n1000, 1, 7\n2000, 1\n3000, 1\n4000, 1\n");
    s.settings().quadratic_phases = true;
    read_list(s);
    std::string listing = s.listing();
    EXPECT_EQ(listing.substr(0, listing.find('\n') + 1), listing_line(171 * bin_hz, 1, 180));
}

TEST(ComponentList, MoreThan32767LinesAreCountedWithoutWrapping) {
    const int lines = 40000;
    std::string list = "T\n";
    for (int i = 0; i < lines; ++i) list += "100, 0.001, 0\n";
    TextStage s(list);
    read_list(s);
    EXPECT_EQ(s.ctx().list.component_count, lines);
    EXPECT_EQ(s.ctx().list.occupied_bin_warnings, lines - 1);
    const std::string out = s.out();
    const std::string last_warning = "\nWARNING: The next frequency bin already contains 39999 components";
    EXPECT_NE(out.find(last_warning), std::string::npos);
}
