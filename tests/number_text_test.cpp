// The one set of number formatters, and the one extension parser.
#include "base/number_text.h"

#include <gtest/gtest.h>

#include <clocale>
#include <limits>

#include "platform/paths.h"

namespace multitone {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();

// The signed cases show that the sign follows the rounded text, not the input: -0.0004 at three
// places gives "-0.000", which ZeroSign::drop turns into "0.000", while -0.0006 rounds to "-0.001"
// and keeps its minus. signed_fixed_text goes one step further and writes -0.0001 as "+0.000".
TEST(NumberText, EachFormAgainstItsPrintfCounterpart) {
    struct Case {
        std::string got, want;
    };
    const Case cases[] = {
        {shortest_text(0.1), "0.1"},
        {shortest_text(1001.953125), "1001.953125"},
        {shortest_text(1e300), "1e+300"},
        {shortest_text(-0.0), "-0"},
        {significant_text(1001.953125, 12), "1001.953125"},
        {significant_text(2.0 / 3.0, 4), "0.6667"},
        {significant_text(123456789.0, 3), "1.23e+08"},
        {significant_text(0.1, 17), "0.10000000000000001"},
        {fixed_text(-3.0103, 3), "-3.010"},
        {fixed_text(-0.0004, 3), "-0.000"},
        {fixed_text(-0.0004, 3, ZeroSign::drop), "0.000"},
        {fixed_text(-0.0006, 3, ZeroSign::drop), "-0.001"},
        {fixed_text(2.5, 0), "2"},  // halves to even, as printf rounds the binary value
        {fixed_text(1e20, 1), "100000000000000000000.0"},
        {signed_fixed_text(0.25, 3), "+0.250"},
        {signed_fixed_text(-0.0001, 3), "+0.000"},
        {signed_fixed_text(-1.5, 3), "-1.500"},
        {hz_text(1001.953125), "1001.953125 Hz"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// A NaN loses its sign, so -nan_value still gives "nan". Infinity keeps its minus but gets no
// plus, even from signed_fixed_text, which puts one before finite values.
TEST(NumberText, NonFiniteValuesInEveryForm) {
    for (const std::string& t : {shortest_text(nan_value), significant_text(-nan_value, 6), fixed_text(nan_value, 2),
                                 signed_fixed_text(nan_value, 2)}) {
        EXPECT_EQ(t, "nan");
    }
    EXPECT_EQ(shortest_text(inf), "inf");
    EXPECT_EQ(fixed_text(-inf, 4), "-inf");
    EXPECT_EQ(signed_fixed_text(inf, 1), "inf");
}

TEST(NumberText, ThePointWhateverTheLocale) {
    // A locale with a decimal comma, where the machine has one.
    for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "de_DE"}) {
        // setlocale returns null and changes nothing for a name the machine lacks, so the loop
        // tries the next one and stops at the first that takes effect.
        if (std::setlocale(LC_ALL, name) != nullptr) break;
    }
    EXPECT_EQ(fixed_text(1.5, 2), "1.50");
    EXPECT_EQ(shortest_text(0.25), "0.25");
    // The locale belongs to the whole process, so it is put back for the tests that follow. The
    // checks above are EXPECT, not ASSERT, so a failure still reaches this line.
    std::setlocale(LC_ALL, "C");
}

TEST(ExtensionOf, TheBaseNamesLastDotInLowerCase) {
    struct Case {
        const char* name;
        const char* extension;
    };
    // A dot in a directory name does not count, a leading dot does, and a trailing dot is an
    // extension by itself. The bytes of a UTF-8 name before the dot do no harm.
    const Case cases[] = {
        {"a.WAV", ".wav"},   {"dir.old/tone", ""},   {"dir/tone.Flac", ".flac"},
        {"x.tar.gz", ".gz"}, {".hidden", ".hidden"}, {"plain", ""},
        {"ends.", "."},      {"/a.b/c.SVG", ".svg"}, {"caf\xc3\xa9.PNG", ".png"},
    };
    for (const Case& c : cases) EXPECT_EQ(extension_of(c.name), c.extension) << c.name;
}

}  // namespace
}  // namespace multitone
