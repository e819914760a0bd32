// Command-line options: values, ranges, the removal of options from the
// argument vector, and the refusals with their codes.
#include "app/options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/generator_run.h"
#include "support/processes.h"
#include "support/stages.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

// Snapshot of one parse_options call, kept after the run and its argument vector are gone. The
// fields left and null_behind are filled only when the code is no_fatal_error; settings and out
// are filled after a refusal too.
struct Parsed {
    int code = no_fatal_error;  // fatal code, usage_code, or no_fatal_error
    int count = 0;
    std::vector<std::string> left;  // the arguments left, argument 0 included
    bool null_behind = false;       // argv[count] is the null entry
    RunSettings settings;
    std::string out;
};

// Puts "prog" in front because the parser expects the program name as argument 0, then runs
// parse_options on a fresh GeneratorRun, so no setting carries over from one call to the next.
Parsed parse(const std::vector<std::string>& options) {
    std::vector<std::string> args{"prog"};
    args.insert(args.end(), options.begin(), options.end());
    ArgVector av(args);
    GeneratorRun ctx;
    // Has to exist before the parse so that the usage text lands in it, and is read below while
    // still in scope.
    ConsoleCapture console(ctx);
    Parsed p;
    // The code is the wrapper's result, whereas the count is assigned inside the lambda through
    // the reference capture.
    p.code = fatal_code_of([&] { p.count = parse_options(ctx, av.argc(), av.argv()); });
    // The count describes the shortened vector only after a parse that ran to its end, so it is
    // used as an index only then.
    if (p.code == no_fatal_error) {
        p.left = av.entries(p.count);
        p.null_behind = av.argv()[p.count] == nullptr;
    }
    // Copied after a refusal as well, which lets a test see which options took effect before the
    // bad one.
    p.settings = ctx.settings;
    p.out = console.out();
    return p;
}

}  // namespace

TEST(Options, NoOptionsKeepsDefaultsAndCount) {
    Parsed p = parse({"in", "out"});
    ASSERT_EQ(p.code, no_fatal_error);
    // Three, because the program name is counted along with the two file names.
    EXPECT_EQ(p.count, 3);
    EXPECT_EQ(p.left, (std::vector<std::string>{"prog", "in", "out"}));
    const RunSettings& s = p.settings;
    EXPECT_EQ(s.oversampling, 8);
    EXPECT_EQ(s.taps, 401);
    EXPECT_FALSE(s.absolute_mode);
    EXPECT_EQ(s.absolute_level_dbfs, -20.0);
    EXPECT_EQ(s.margin_db, 1.0);
    EXPECT_TRUE(s.waveform_output);
    EXPECT_EQ(s.conversion_type, ConversionType::list_to_binary);
    EXPECT_FALSE(s.quadratic_phases);
    EXPECT_TRUE(s.peak_only);
    // The flags tell a typed length from the default: /L8192 leaves the same number as no option
    // but sets cycle_length_given.
    EXPECT_FALSE(s.buffer_length_given);
    EXPECT_FALSE(s.cycle_length_given);
    EXPECT_EQ(s.buffer_length, 8192);
    EXPECT_EQ(s.cycle_length, 8192);
    EXPECT_EQ(s.sample_rate, 48000.0L);
    EXPECT_TRUE(s.round_frequencies);
}

// Each accepted value and what it must leave in the settings.
TEST(Options, AcceptedValuesTakeEffect) {
    struct Case {
        std::vector<std::string> args;
        std::function<void(const RunSettings&)> check;
    };
    // A value may be attached to its letter or be the next argument. An even tap count is raised
    // to the next odd one, so 400 gives 401 and 4 gives 5, while 31 stays. Text behind a number is
    // ignored, as in "44100Hz", and a leading blank or an exponent is accepted, as in " 96e3".
    const std::vector<Case> cases = {
        {{"/A", "0"},
         [](const RunSettings& s) {
             EXPECT_EQ(s.absolute_level_dbfs, 0.0);
             EXPECT_TRUE(s.absolute_mode);
         }},
        {{"/A-6.5"},
         [](const RunSettings& s) {
             EXPECT_EQ(s.absolute_level_dbfs, -6.5);
             EXPECT_TRUE(s.absolute_mode);
         }},
        {{"/C", "2"}, [](const RunSettings& s) { EXPECT_EQ(s.conversion_type, ConversionType::list_to_text); }},
        {{"/c3"}, [](const RunSettings& s) { EXPECT_EQ(s.conversion_type, ConversionType::text_to_binary); }},
        {{"/F", "400"}, [](const RunSettings& s) { EXPECT_EQ(s.taps, 401); }},
        {{"/F4"}, [](const RunSettings& s) { EXPECT_EQ(s.taps, 5); }},
        {{"/f", "31"}, [](const RunSettings& s) { EXPECT_EQ(s.taps, 31); }},
        // Too large for 16 bits: held at 32767, which passes the check.
        {{"/F", "65536"}, [](const RunSettings& s) { EXPECT_EQ(s.taps, 32767); }},
        {{"/L", "1"},
         [](const RunSettings& s) {
             EXPECT_EQ(s.cycle_length, 1);
             EXPECT_TRUE(s.cycle_length_given);
         }},
        {{"/L8192"},
         [](const RunSettings& s) {
             EXPECT_EQ(s.cycle_length, 8192);
             EXPECT_TRUE(s.cycle_length_given);
         }},
        {{"/S", "1"},
         [](const RunSettings& s) {
             EXPECT_EQ(s.buffer_length, 1);
             EXPECT_TRUE(s.buffer_length_given);
         }},
        {{"/s", "8192"},
         [](const RunSettings& s) {
             EXPECT_EQ(s.buffer_length, 8192);
             EXPECT_TRUE(s.buffer_length_given);
         }},
        {{"/M", "0"}, [](const RunSettings& s) { EXPECT_EQ(s.margin_db, 0.0); }},
        {{"/M", ".5"}, [](const RunSettings& s) { EXPECT_EQ(s.margin_db, 0.5); }},
        {{"/m3."}, [](const RunSettings& s) { EXPECT_EQ(s.margin_db, 3.0); }},
        {{"/O", "2"}, [](const RunSettings& s) { EXPECT_EQ(s.oversampling, 2); }},
        {{"/O", "65536"}, [](const RunSettings& s) { EXPECT_EQ(s.oversampling, 32767); }},
        {{"/R44100Hz"}, [](const RunSettings& s) { EXPECT_EQ(s.sample_rate, 44100.0L); }},
        {{"/r", "44100.5"}, [](const RunSettings& s) { EXPECT_EQ(s.sample_rate, 44100.5L); }},
        {{"/R", " 96e3"}, [](const RunSettings& s) { EXPECT_EQ(s.sample_rate, 96000.0L); }},
        // The rate is an extended real: a value that a double cannot hold exactly.
        {{"/R", "48000.0000000000001"},
         [](const RunSettings& s) {
             // The added fraction is far below the step between doubles near 48000, about 7e-12,
             // so a pass through double would give exactly 48000. The next check therefore needs a
             // long double wider than double.
             EXPECT_EQ(s.sample_rate, 48000.0000000000001L);
             EXPECT_NE(s.sample_rate, 48000.0L);
         }},
        {{"/P"}, [](const RunSettings& s) { EXPECT_FALSE(s.peak_only); }},
        {{"/t"}, [](const RunSettings& s) { EXPECT_FALSE(s.round_frequencies); }},
        {{"/Tx"}, [](const RunSettings& s) { EXPECT_FALSE(s.round_frequencies); }},
        {{"/W5"}, [](const RunSettings& s) { EXPECT_FALSE(s.waveform_output); }},
        {{"/x"}, [](const RunSettings& s) { EXPECT_TRUE(s.quadratic_phases); }},
        // A later occurrence overrides an earlier one.
        {{"/R", "1000", "/R", "2000"}, [](const RunSettings& s) { EXPECT_EQ(s.sample_rate, 2000.0L); }},
        {{"/W", "/W"}, [](const RunSettings& s) { EXPECT_FALSE(s.waveform_output); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed p = parse(c.args);
        // ASSERT leaves the whole test, not just this case; the trace above names the arguments
        // that caused it.
        ASSERT_EQ(p.code, no_fatal_error);
        // Only the program name is left, so the option and its value were both removed.
        EXPECT_EQ(p.count, 1);
        c.check(p.settings);
    }
}

// Each refused value and its code. An empty or blank value is not read.
TEST(Options, RefusedValuesEndTheRunWithTheirCode) {
    struct Case {
        std::vector<std::string> args;
        int code;
    };
    // Apart from /C, which has the single code 19, a letter has two codes: one for text that gives
    // no finite number, the next for a number out of range. So /M gives 14 for "1e400", which
    // overflows, and 15 for "-1". For /L and /S a huge integer is out of range, 17, not
    // unreadable, 16. The value 65537 for /C must not wrap to 1 in 16 bits and pass as a valid
    // type. For /A even 1e-300 is above the limit of 0.
    const std::vector<Case> cases = {
        {{"/A", "abc"}, 22},
        {{"/A", "nan"}, 22},
        {{"/A", "-inf"}, 22},
        {{"/A"}, 22},
        {{"/A", "0.5"}, 23},
        {{"/A", "1e-300"}, 23},
        {{"/C", "in.dat"}, 19},
        {{"/C", "0"}, 19},
        {{"/C", "4"}, 19},
        {{"/C", "65537"}, 19},
        {{"/C", "-65537"}, 19},
        {{"/C"}, 19},
        {{"/F", "abc"}, 10},
        {{"/F", ""}, 10},
        {{"/F", "3"}, 11},
        {{"/F", "-100000"}, 11},
        {{"/L", "abc"}, 16},
        {{"/L", "   "}, 16},
        {{"/L"}, 16},
        {{"/L", "0"}, 17},
        {{"/L", "-5"}, 17},
        {{"/L", "8193"}, 17},
        {{"/L", "99999999999"}, 17},
        {{"/S", "x"}, 16},
        {{"/S", "0"}, 17},
        {{"/S", "8193"}, 17},
        {{"/S", "-99999999999"}, 17},
        {{"/M", "x"}, 14},
        {{"/M", "nan"}, 14},
        {{"/M", "inf"}, 14},
        {{"/M", "1e400"}, 14},
        {{"/M", "-1"}, 15},
        {{"/O", "x"}, 12},
        {{"/O", "1"}, 13},
        {{"/O", "-70000"}, 13},
        {{"/R", "abc"}, 8},
        {{"/R"}, 8},
        {{"/R", "nan"}, 8},
        {{"/R", "infinity"}, 8},
        {{"/R", "1e5000"}, 8},
        {{"/R", "0"}, 9},
        {{"/R", "-1"}, 9},
        // Only decimal forms are numbers: "0x10" reads as 0.
        {{"/R", "0x10"}, 9},
        // A value argument may not begin with "/": /R followed by /T gets an empty value.
        {{"/R", "/T"}, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EQ(parse(c.args).code, c.code);
    }
}

TEST(Options, FirstBadOptionStopsWithEarlierOnesAppliedAndEffectsWithheld) {
    // /R is applied, /L is refused because 9000 exceeds 8192, and /F is not reached, so the taps
    // keep their default of 401.
    Parsed p = parse({"/R", "8000", "/L", "9000", "/F", "7"});
    EXPECT_EQ(p.code, 17);
    EXPECT_EQ(p.settings.sample_rate, 8000.0L);
    EXPECT_EQ(p.settings.cycle_length, 8192);
    // The range is checked before anything is stored, so a refused value sets neither the length
    // nor its flag.
    EXPECT_FALSE(p.settings.cycle_length_given);
    EXPECT_EQ(p.settings.taps, 401);

    // /A changes two settings, the mode and the level; a refusal must leave both alone.
    Parsed a = parse({"/A", "0.5"});
    EXPECT_EQ(a.code, 23);
    EXPECT_FALSE(a.settings.absolute_mode);
    EXPECT_EQ(a.settings.absolute_level_dbfs, -20.0);
}

TEST(Options, OptionsAndTheirValuesAreRemovedFromTheArguments) {
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> left;
    };
    const std::vector<Case> cases = {
        {{"in", "/R", "44100", "out"}, {"prog", "in", "out"}},
        {{"/W", "a", "/R8000", "b", "/T"}, {"prog", "a", "b"}},
        {{"/w", "/t", "a"}, {"prog", "a"}},
        // A lone "/" and "-R" are not options.
        {{"/", "x"}, {"prog", "/", "x"}},
        {{"-R", "44100"}, {"prog", "-R", "44100"}},
        // "/" with a further "/" is an absolute path, a file name.
        {{"/tmp/tone", "/W"}, {"prog", "/tmp/tone"}},
        {{"/W/x"}, {"prog", "/W/x"}},
        // A letter without a value does not take the next argument.
        {{"/T", "tone"}, {"prog", "tone"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Parsed p = parse(c.args);
        ASSERT_EQ(p.code, no_fatal_error);
        // The returned count, the entries themselves and the null entry behind them must agree,
        // since callers may walk the vector by either its count or its end mark.
        EXPECT_EQ(p.count, static_cast<int>(c.left.size()));
        EXPECT_EQ(p.left, c.left);
        EXPECT_TRUE(p.null_behind);
    }
    // Options are also found behind a file name, and removing them does not lose their effect.
    EXPECT_EQ(parse({"in", "/R", "44100", "out"}).settings.sample_rate, 44100.0L);
    EXPECT_FALSE(parse({"/w", "/t", "a"}).settings.waveform_output);
}

TEST(Options, NextOptionReportsLetterValueAndArgumentsTaken) {
    // By index: "file" is 1, /R is 2 with its value at 3, /Tx is 4, /C2 is 5, /L is 6 and /S is 7,
    // which makes the argument count 8.
    ArgVector av({"prog", "file", "/R", "44100", "/Tx", "/C2", "/L", "/S"});
    struct Expect {
        char letter;
        const char* value;
        int arguments;
        int position;  // behind the option
    };
    const Expect expected[] = {
        {'R', "44100", 2, 4}, {'T', "x", 1, 5}, {'C', "2", 1, 6}, {'L', "", 1, 7},  // the next argument begins with "/"
        {'S', "", 1, 8},                                                            // the last argument
    };
    // Starts behind the program name. The first call passes over "file", finds /R at 2, takes two
    // arguments and leaves the position at 4.
    int pos = 1;
    for (const Expect& e : expected) {
        SCOPED_TRACE(e.letter);
        // The position is both input and output: each call resumes where the one before stopped,
        // so the expected entries must stay in argument order.
        std::optional<OptionArgument> option = next_option(av.argc(), av.argv(), value_letters, &pos);
        ASSERT_TRUE(option.has_value());
        EXPECT_EQ(option->letter, e.letter);
        EXPECT_STREQ(option->value, e.value);
        EXPECT_EQ(option->arguments, e.arguments);
        EXPECT_EQ(pos, e.position);
    }
    // The position now equals the argument count, and an empty result is what tells a caller that
    // no option is left.
    EXPECT_FALSE(next_option(av.argc(), av.argv(), value_letters, &pos).has_value());
}

TEST(Options, HelpAndUnknownLettersGiveTheUsageText) {
    for (const char* help : {"/H", "/h", "/?"}) {
        SCOPED_TRACE(help);
        Parsed p = parse({help, "tone"});
        EXPECT_EQ(p.code, usage_code);
        EXPECT_EQ(p.out.find("Invalid option"), std::string::npos);
        // With a start position of 0, rfind can match only at the very beginning, so this tests
        // that the output starts with the text.
        EXPECT_EQ(p.out.rfind("\nThis utility converts", 0), 0u);
    }
    Parsed q = parse({"tone", "/Q"});
    EXPECT_EQ(q.code, usage_code);
    // The refused letter is repeated as typed, upper or lower case, in front of the same usage
    // text.
    EXPECT_EQ(q.out.rfind("\nInvalid option: Q\n\nThis utility converts", 0), 0u);
    EXPECT_EQ(parse({"/q"}).out.rfind("\nInvalid option: q\n", 0), 0u);
}

TEST(Options, ManyOptionsAmongManyNamesKeepTheNamesInOrder) {
    std::vector<std::string> args{"prog"};
    std::vector<std::string> names{"prog"};
    // Every third round adds /R with a value, the others add /T, and every fifth adds a name. At 5
    // this gives "/T", "name5", where the name must survive because /T takes no value. In all,
    // 20000 names remain among 100000 options, so moving the whole tail down for each removal
    // would be very slow.
    for (int i = 0; i < 100000; ++i) {
        args.push_back(i % 3 == 0 ? "/R" : "/T");
        if (i % 3 == 0) args.push_back(std::to_string(1000 + i));
        if (i % 5 == 0) {
            args.push_back("name" + std::to_string(i));
            names.push_back(args.back());
        }
    }
    ArgVector av(args);
    GeneratorRun ctx;
    ConsoleCapture console(ctx);
    const int count = parse_options(ctx, av.argc(), av.argv());
    // ASSERT, because the count is used as an index into the vector just below.
    ASSERT_EQ(count, static_cast<int>(names.size()));
    EXPECT_EQ(av.entries(count), names);
    EXPECT_EQ(av.argv()[count], nullptr);
    // The last /R comes at 99999, which is divisible by 3, and as a later occurrence it overrides
    // all those before it.
    EXPECT_EQ(ctx.settings.sample_rate, 1000.0L + 99999.0L);
}
