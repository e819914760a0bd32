// mtkit phases through the built programs: the laws against their closed
// forms and against the generator's /X, the optimiser's result rendered by
// the generator with the exact crest factor mtkit info finds in its
// samples, the list kept as written, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "input/component_list_text.h"
#include "input/listing_reader.h"
#include "support/bytes.h"
#include "support/files.h"
#include "support/processes.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr double bin_hz = 48000.0 / 8192;  // 5.859375, exact
constexpr long double pi_l = 3.14159265358979323846264338327950288L;

double angle_between(double a_deg, double b_deg) { return std::fabs(std::remainder(a_deg - b_deg, 360.0)); }

// A list of tones on bins (frequencies exact in binary), amplitudes as
// given, phase 0.
std::string list_of(const std::string& title, const std::vector<int>& bins, const std::vector<double>& amplitudes) {
    std::string list = title + "\n";
    for (std::size_t i = 0; i < bins.size(); ++i) {
        list += format_text("%.17g, %.17g, 0\n", bins[i] * bin_hz, amplitudes[i]);
    }
    return list;
}

std::vector<int> consecutive(int count) {
    std::vector<int> b;
    for (int k = 1; k <= count; ++k) b.push_back(k);
    return b;
}

struct PhasesRun {
    TempDir dir;
    RunOutput run;
    std::string output() const { return read_file(dir.file("out.dat")); }
    bool wrote() const { return file_exists(dir.file("out.dat")); }
    nlohmann::json json() const { return nlohmann::json::parse(run.err); }
};

std::unique_ptr<PhasesRun> run_phases(const std::string& list, const std::vector<std::string>& args) {
    auto r = std::make_unique<PhasesRun>();
    write_file(r->dir.file("in.dat"), list);
    std::vector<std::string> all = {"phases", "in.dat", "-o", "out.dat"};
    all.insert(all.end(), args.begin(), args.end());
    r->run = run_mtkit(all, r->dir.path());
    return r;
}

std::vector<const ComponentListLine*> components_of(const ComponentListText& list) {
    std::vector<const ComponentListLine*> c;
    for (const ComponentListLine& line : list.lines) {
        if (line.is_component()) c.push_back(&line);
    }
    return c;
}

std::vector<double> phases_of(const std::string& list_text) {
    std::vector<double> p;
    const ComponentListText list = parse_component_list_text(list_text);
    for (const ComponentListLine* c : components_of(list)) p.push_back(c->values.phase_deg);
    return p;
}

// The value behind "label" up to the end of its line.
std::string value_after(const std::string& text, const std::string& label) {
    const std::size_t at = text.find(label);
    if (at == std::string::npos) return "(no " + label + ")";
    const std::size_t begin = at + label.size();
    return text.substr(begin, text.find_first_of(" \n", begin) - begin);
}

// The generator's run on a list in `dir`: its report, and what mtkit info
// says of the waveform it wrote (the exact crest factor, from the samples).
struct Rendered {
    std::string report;
    std::string info;
    double crest = 0;
};

Rendered render(const std::string& dir, const std::string& list_name) {
    Rendered r;
    const RunOutput run = run_binary({list_name, "wave"}, dir);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    r.report = run.out;
    const RunOutput info = run_mtkit({"info", "wave.wav"}, dir);
    EXPECT_EQ(info.status, 0) << info.err;
    r.info = info.out;
    const RunOutput json = run_mtkit({"info", "wave.wav", "--json"}, dir);
    EXPECT_EQ(json.status, 0) << json.err;
    r.crest = nlohmann::json::parse(json.out)["crest_factor"];
    return r;
}

}  // namespace

// Newman's law is the generator's /X: 180 (k - 1)^2 / N degrees for bin k
// of N tones, the same phases as the generator's listing of a /X run.
TEST(MtkitPhases, NewmanIsTheGeneratorsQuadraticLaw) {
    const std::vector<int> bins = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
    const std::string list = list_of("Fibonacci bins", bins, std::vector<double>(bins.size(), 0.5));
    auto r = run_phases(list, {"--method", "newman"});
    ASSERT_EQ(r->run.status, 0) << r->run.err;
    const std::vector<double> phases = phases_of(r->output());
    ASSERT_EQ(phases.size(), bins.size());
    const double n = static_cast<double>(bins.size());
    for (std::size_t i = 0; i < bins.size(); ++i) {
        const double k = bins[i] - 1;
        EXPECT_LT(angle_between(phases[i], 180 * k * k / n), 1e-9) << bins[i];
        EXPECT_GE(phases[i], 0);
        EXPECT_LT(phases[i], 360);
    }
    const RunOutput x = run_binary({"/X", "/W", "in.dat", "x"}, r->dir.path());
    ASSERT_EQ(x.status, 0) << x.out << x.err;
    const Listing listing = parse_listing(read_file(r->dir.file("x.daf")));
    ASSERT_EQ(listing.components.size(), bins.size());
    for (std::size_t i = 0; i < bins.size(); ++i) {
        EXPECT_LT(angle_between(phases[i], static_cast<double>(listing.components[i].phase_deg)), 1e-6) << bins[i];
    }
}

// Schroeder's law for unequal amplitudes, from a list in dB:
// phi_i = -2 pi sum_{l < i} (k_i - k_l) p_l, p_l = a_l^2 / sum a^2.
TEST(MtkitPhases, SchroederWeighsByPowerFromTheDbList) {
    const std::vector<int> bins = {3, 10, 11, 40, 100, 250, 1000};
    const std::vector<double> levels_db = {0, -6, -3, -10, 2, -20, -1.5};
    const std::string list = list_of("Levels in dB", bins, levels_db);
    auto r = run_phases(list, {"--method", "schroeder"});
    ASSERT_EQ(r->run.status, 0) << r->run.err;
    const std::vector<double> phases = phases_of(r->output());
    ASSERT_EQ(phases.size(), bins.size());
    long double total = 0;
    std::vector<long double> power;
    for (double db : levels_db) {
        power.push_back(std::pow(10.0L, db / 10));
        total += power.back();
    }
    for (std::size_t i = 0; i < bins.size(); ++i) {
        long double phi = 0;
        for (std::size_t l = 0; l < i; ++l) phi -= 2 * pi_l * (bins[i] - bins[l]) * power[l] / total;
        EXPECT_LT(angle_between(phases[i], static_cast<double>(phi * 180 / pi_l)), 1e-7) << bins[i];
    }
}

// The optimiser's phases as the generator renders them: the exact crest
// factor of its 24-bit samples is the one printed, and the generator's 8X
// figure is the one promised. 31 consecutive bins meet the goal of 1.40.
TEST(MtkitPhases, OptimisedListRenderedByTheGenerator) {
    const std::string list = list_of("31 consecutive bins", consecutive(31), std::vector<double>(31, 1.0));
    auto text = run_phases(list, {});
    ASSERT_EQ(text->run.status, 0) << text->run.err;
    auto json = run_phases(list, {"--json"});
    ASSERT_EQ(json->run.status, 0) << json->run.err;
    EXPECT_EQ(text->output(), json->output());               // deterministic
    EXPECT_EQ(text->run.out, "");                            // a verb that writes a file reports on standard error
    EXPECT_EQ(text->run.err.find('\r'), std::string::npos);  // no progress when standard error is no terminal
    auto threads = run_phases(list, {"--threads", "3", "--starts", "7"});
    auto one_thread = run_phases(list, {"--starts", "7"});
    ASSERT_EQ(threads->run.status, 0) << threads->run.err;
    // Without a time limit the threads only share the starts.
    EXPECT_EQ(threads->output(), one_thread->output());
    const nlohmann::json report = json->json();
    const double after = report["crest_factor_after"];
    EXPECT_LE(after, 1.40);
    EXPECT_EQ(report["stop"], "finished");
    EXPECT_EQ(report["starts_done"], 32);
    // All phases 0: sum of sines, an odd function, whose peak is far above.
    EXPECT_GT(report["crest_factor_before"].get<double>(), 4);

    const Rendered rendered = render(text->dir.path(), "out.dat");
    // 24-bit quantisation moves the crest factor by about 1e-7, a little
    // more where many peaks are equal, as they are after the minimax polish.
    EXPECT_NEAR(rendered.crest / after, 1.0, 2e-6);
    EXPECT_NEAR(std::stod(value_after(rendered.info, "crest factor    ")) / after, 1.0, 2e-6);
    EXPECT_EQ(value_after(text->run.err, "multitone 8X crest factor: "),
              value_after(rendered.report, "8X Waveform Crest Factor                = "));
}

// A sparse set with unequal amplitudes from mtkit tones: pink third
// octaves, a list in dB.
TEST(MtkitPhases, PinkThirdOctavesFromTonesRenderedByTheGenerator) {
    TempDir dir;
    const RunOutput tones = run_mtkit(
        {"tones", "-o", "pink.dat", "--fractional-octave", "3", "--from", "20", "--to", "20000", "--slope", "-3"},
        dir.path());
    ASSERT_EQ(tones.status, 0) << tones.err;
    const RunOutput phases = run_mtkit({"phases", "pink.dat", "-o", "out.dat", "--starts", "2", "--json"}, dir.path());
    ASSERT_EQ(phases.status, 0) << phases.err;
    const nlohmann::json report = nlohmann::json::parse(phases.err);
    const double after = report["crest_factor_after"];
    EXPECT_LT(after, report["crest_factor_before"].get<double>());
    const Rendered rendered = render(dir.path(), "out.dat");
    EXPECT_NEAR(rendered.crest / after, 1.0, 2e-6);
    EXPECT_NEAR(std::stod(value_after(rendered.info, "crest factor    ")) / after, 1.0, 2e-6);
    EXPECT_EQ(format_text("%.6g", report["multitone_crest_factor"].get<double>()),
              value_after(rendered.report, "8X Waveform Crest Factor                = "));
}

// Only the phase of a sounding component changes: title, other lines, the
// numbers' text and a silent tone's phase stay as written, and the
// generator places both lists on the same bins with the same amplitudes.
TEST(MtkitPhases, KeepsTheListAsWritten) {
    const std::string list =
        "Mixed list, volts\r\n"
        "# comment\r\n"
        "100.00, 0.5, 45\r\n"
        "1e3,0.25\n"
        "   2000 , 1, 0\n"  // not a component: the comma must follow the number
        "3000, 0.125, 1e1e1 and a remark\n"
        "4000, 0, 33 silent\n"
        "\n"
        "5000, 0.3, -90\n";
    auto r = run_phases(list, {"--starts", "2"});
    ASSERT_EQ(r->run.status, 0) << r->run.err;
    const ComponentListText out = parse_component_list_text(r->output());
    const std::vector<double> phases = phases_of(r->output());
    ASSERT_EQ(phases.size(), 5u);
    ASSERT_EQ(out.lines.size(), 8u);
    EXPECT_EQ(out.title, "Mixed list, volts");
    EXPECT_EQ(out.lines[0].text, "# comment");
    EXPECT_EQ(out.lines[1].text, "100.00, 0.5, " + format_text("%.17g", phases[0]));
    EXPECT_EQ(out.lines[2].text, "1e3,0.25, " + format_text("%.17g", phases[1]));
    EXPECT_EQ(out.lines[3].text, "   2000 , 1, 0");
    EXPECT_EQ(out.lines[4].text, "3000, 0.125, " + format_text("%.17g", phases[2]) + " e1 and a remark");
    EXPECT_EQ(out.lines[5].text, "4000, 0, 33 silent");
    EXPECT_EQ(out.lines[6].text, "");
    EXPECT_EQ(out.lines[7].text, "5000, 0.3, " + format_text("%.17g", phases[4]));
    EXPECT_EQ(phases[3], 33);

    const RunOutput before = run_binary({"/W", "in.dat", "before"}, r->dir.path());
    const RunOutput after = run_binary({"/W", "out.dat", "after"}, r->dir.path());
    ASSERT_EQ(before.status, 0);
    ASSERT_EQ(after.status, 0);
    const Listing a = parse_listing(read_file(r->dir.file("before.daf")));
    const Listing b = parse_listing(read_file(r->dir.file("after.daf")));
    ASSERT_EQ(a.components.size(), b.components.size());
    for (std::size_t i = 0; i < a.components.size(); ++i) {
        EXPECT_EQ(a.components[i].frequency_hz, b.components[i].frequency_hz);
        EXPECT_EQ(a.components[i].amplitude, b.components[i].amplitude);
    }
}

// Lines that share a bin are noted, the first ten by line and the rest by
// their count, so that a dense list does not flood the report.
TEST(MtkitPhases, SharedBinsAreNotedTenByLineTheRestCounted) {
    std::string list = "Shared bins\n";
    for (int i = 0; i < 8; ++i) list += "1000, 1, 0\n2000, 1, 0\n3000, 1, 0\n";
    auto r = run_phases(list, {"--starts", "2"});
    ASSERT_EQ(r->run.status, 0) << r->run.err;
    std::size_t named = 0;
    for (std::size_t at = r->run.err.find(": shares bin "); at != std::string::npos;
         at = r->run.err.find(": shares bin ", at + 1))
        ++named;
    EXPECT_EQ(named, 10u) << r->run.err;
    // 24 lines on 3 bins: 21 share one, 11 of them counted.
    EXPECT_NE(r->run.err.find("line 5: shares bin "), std::string::npos) << r->run.err;
    EXPECT_NE(r->run.err.find("11 more lines share a bin with an earlier line"), std::string::npos) << r->run.err;
}

// The crest factor does not depend on the amplitudes' scale, nor do the
// phases: amplitudes near the ends of a double's range (the generator sums
// in 80 bits, which holds them) give the phases of the same shape at 1 V.
TEST(MtkitPhases, ScaleOfTheAmplitudesDoesNotMatter) {
    const std::vector<int> bins = {3, 7, 20, 51, 130};
    const std::vector<double> shape = {1, 0.5, 0.25, 1, 0.75};
    std::vector<std::vector<double>> phases;
    for (int exponent : {0, 900, -1000}) {
        std::vector<double> amplitudes;
        for (double a : shape) amplitudes.push_back(std::ldexp(a, exponent));
        auto r = run_phases(list_of("Scaled", bins, amplitudes), {"--starts", "3"});
        ASSERT_EQ(r->run.status, 0) << exponent << ": " << r->run.err;
        phases.push_back(phases_of(r->output()));
    }
    EXPECT_EQ(phases[1], phases[0]);
    EXPECT_EQ(phases[2], phases[0]);
}

TEST(MtkitPhases, StopsAtTheTargetOrTheTimeLimit) {
    const std::string list = list_of("100 bins", consecutive(100), std::vector<double>(100, 1.0));
    auto target = run_phases(list, {"--target-crest", "10", "--json"});
    ASSERT_EQ(target->run.status, 0) << target->run.err;
    EXPECT_EQ(target->json()["stop"], "target_reached");
    EXPECT_EQ(target->json()["starts_done"], 1);
    auto limited = run_phases(list, {"--time-limit", "0.000001", "--json"});
    ASSERT_EQ(limited->run.status, 0) << limited->run.err;
    EXPECT_EQ(limited->json()["stop"], "time_limit");
    EXPECT_TRUE(limited->wrote());
}

// One sounding tone has a crest factor of sqrt(2) whatever its phase: the
// list is written as it is, with a note. Silent tones beside it change
// nothing.
TEST(MtkitPhases, OneToneWrittenAsItIs) {
    for (const std::string& list :
         {std::string("One tone\n1000, 0.5, 90\n"), std::string("One tone and silence\n1000, 0.5, 90\n2000, 0, 0\n")}) {
        SCOPED_TRACE(list);
        auto r = run_phases(list, {});
        ASSERT_EQ(r->run.status, 0) << r->run.err;
        EXPECT_EQ(r->output(), list);
        EXPECT_NE(r->run.err.find("note: one tone: its crest factor is sqrt(2) whatever its phase, so the list is "
                                  "written as it is\n"),
                  std::string::npos)
            << r->run.err;
        auto json = run_phases(list, {"--json"});
        EXPECT_NEAR(json->json()["crest_factor_before"].get<double>(), std::sqrt(2.0), 1e-9);
        EXPECT_NEAR(json->json()["crest_factor_after"].get<double>(), std::sqrt(2.0), 1e-9);
    }
}

// Each refusal: its message, status 1, nothing on standard output and no
// file written.
TEST(MtkitPhases, BadInputs) {
    const std::string nothing =
        ": no component line (\"frequency, amplitude, phase\") behind the title: there is "
        "nothing to give phases to\n";
    struct Case {
        std::string name;
        std::string list;
        std::string message;
        int generator_status;  // -1: not run
    };
    const std::vector<Case> cases = {
        {"empty file", "", "mtkit: in.dat" + nothing, -1},
        {"title only", "Title\n", "mtkit: in.dat" + nothing, -1},
        {"no component", "Title\n# 1000 Hz\n\n", "mtkit: in.dat" + nothing, -1},
        {"at half the rate", "Title\n24000, 1, 0\n",
         "mtkit: in.dat: line 2: 24000 Hz lands on bin 4096 (24000 Hz), at or above half the sample rate: "
         "multitone refuses it\n",
         5},
        {"placed at half the rate", "Title\n1000, 1\n23998, 1, 0\n",
         "mtkit: in.dat: line 3: 23998 Hz lands on bin 4096 (24000 Hz), at or above half the sample rate: "
         "multitone refuses it\n",
         5},
        {"all silent", "Title\n1000, 0, 0\n2000, 0, 5\n",
         "mtkit: in.dat: every amplitude is zero: the waveform is silent and has no crest factor\n", -1},
        {"amplitude beyond any waveform", "In dB\n1000, 1e6\n2000, 0\n",
         "mtkit: in.dat: line 2: the amplitude 1000000 dB is too large for any waveform\n", 21},
        {"line too long", "Title\n1000, 1, 0\n" + std::string(520, '7') + "\n",
         "mtkit: in.dat: line 3: the line is too long: a line holds at most 509 characters and its line feed\n", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = run_phases(c.list, {});
        EXPECT_EQ(r->run.status, 1);
        EXPECT_EQ(r->run.err, c.message);
        EXPECT_TRUE(r->run.out.empty());
        EXPECT_FALSE(r->wrote());
        if (c.generator_status >= 0) {
            EXPECT_EQ(run_binary({"in.dat", "wave"}, r->dir.path()).status, c.generator_status);
        }
    }

    TempDir dir;
    write_file(dir.file("in.dat"), "Two\n1000, 1\n2000, 1\n");
    const RunOutput missing = run_mtkit({"phases", "missing.dat", "-o", "out.dat"}, dir.path());
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "mtkit: missing.dat: No such file or directory\n");
    const RunOutput onto_input = run_mtkit({"phases", "in.dat", "-o", "in.dat"}, dir.path());
    EXPECT_EQ(onto_input.status, 1);
    EXPECT_EQ(onto_input.err, "mtkit: in.dat: is the same file as the input \"in.dat\"\n");
    EXPECT_EQ(read_file(dir.file("in.dat")), "Two\n1000, 1\n2000, 1\n");
    for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
             {"--method", "annealing", "mtkit: --method: "},
             {"--starts", "0", "mtkit: --starts must be at least 1, not 0\n"},
             {"--threads", "0", "mtkit: --threads must be at least 1, not 0\n"},
             {"--time-limit", "-1", "mtkit: --time-limit must be a number from 0 to 1e+07 seconds, not \"-1\"\n"}}) {
        std::vector<std::string> args = {"phases", "in.dat", "-o", "out.dat"};
        args.insert(args.end(), usage.begin(), usage.end() - 1);
        const RunOutput r = run_mtkit(args, dir.path());
        EXPECT_EQ(r.status, 2) << usage[0];
        EXPECT_EQ(r.err.rfind(usage[2], 0), 0u) << r.err;
        EXPECT_FALSE(file_exists(dir.file("out.dat")));
    }
}
