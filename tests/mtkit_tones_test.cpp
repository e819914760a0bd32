// mtkit tones through the built program: fractional-octave sets against
// the standard's formula, every written tone placed by the built generator
// on the bin the report gives, product avoidance checked by enumeration,
// collisions, levels in closed form, and the refusals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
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

struct Placement {
    std::string rate = "48000";
    int length = 8192;
    bool truncate = false;

    long double rate_hz() const { return std::strtold(rate.c_str(), nullptr); }
    std::vector<std::string> mtkit_args() const {
        std::vector<std::string> a = {"--rate", rate, "--length", std::to_string(length)};
        if (truncate) a.push_back("--truncate");
        return a;
    }
    std::vector<std::string> generator_args() const {
        std::vector<std::string> a = {"/R", rate, "/L", std::to_string(length)};
        if (truncate) a.push_back("/T");
        return a;
    }
    // Bin of a listed (placed) frequency: k * rate / L printed with 9 digits.
    std::int32_t bin_of_placed(long double hz) const {
        return static_cast<std::int32_t>(std::lroundl(hz * length / rate_hz()));
    }
};

// A run of mtkit tones in a fresh folder, writing set.dat.
struct TonesRun {
    TempDir dir;
    RunOutput run;
    std::string list() const { return read_file(dir.file("set.dat")); }
    bool wrote() const { return file_exists(dir.file("set.dat")); }
};

std::unique_ptr<TonesRun> run_tones(const std::vector<std::string>& args) {
    auto r = std::make_unique<TonesRun>();
    std::vector<std::string> all = {"tones", "-o", "set.dat"};
    all.insert(all.end(), args.begin(), args.end());
    r->run = run_mtkit(all, r->dir.path());
    return r;
}

// The bins the built generator gives the written list's components, in
// list order, from its listing (/W: the listing alone).
std::vector<std::int32_t> generator_bins(const TonesRun& r, const Placement& p) {
    std::vector<std::string> args = p.generator_args();
    args.insert(args.end(), {"/W", "set.dat", "out"});
    const RunOutput run = run_binary(args, r.dir.path());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::int32_t> bins;
    for (const ListedComponent& c : parse_listing(read_file(r.dir.file("out.daf"))).components) {
        bins.push_back(p.bin_of_placed(c.frequency_hz));
    }
    return bins;
}

std::vector<ComponentLine> components_of(const std::string& list) {
    std::vector<ComponentLine> c;
    for (const ComponentListLine& line : parse_component_list_text(list).lines) {
        if (line.is_component()) c.push_back(line.values);
    }
    return c;
}

// The exact mid-band frequencies of the 1/N-octave bands that overlap
// [from, to], from the standard's formula: G = 10^(3/10), mid-band
// 1000 G^(x/N) for odd N and 1000 G^((2x+1)/(2N)) for even N, band edges a
// factor G^(1/(2N)) either side.
std::vector<long double> mid_bands(int n, long double from_hz, long double to_hz) {
    const long double log_g = 0.3L * std::log(10.0L);
    std::vector<long double> f;
    for (int x = -60 * n; x <= 60 * n; ++x) {
        const long double exponent = n % 2 != 0 ? static_cast<long double>(x) / n : (2.0L * x + 1) / (2.0L * n);
        const long double mid = 1000.0L * std::exp(exponent * log_g);
        const long double half = std::exp(log_g / (2.0L * n));
        if (mid * half > from_hz && mid / half < to_hz) f.push_back(mid);
    }
    return f;
}

}  // namespace

// The sets the standard defines, nominal frequencies against its formula,
// and every tone placed by the generator on the bin the report gives: the
// bin of its nominal frequency unless the report says it moved.
TEST(MtkitTones, FractionalOctaveSetsOnTheGeneratorsBins) {
    struct Case {
        int n;
        double from, to;
        Placement placement;
        std::size_t expected_count;  // 0: not known in advance
    };
    const std::vector<Case> cases = {
        {3, 20, 20000, {}, 31},
        {6, 20, 20000, {}, 61},
        {12, 20, 20000, {}, 121},
        {3, 20, 20000, {"44100", 4096, true}, 31},
        {12, 100, 5000, {"44100.5", 777, false}, 0},
        {1, 16, 16000, {"96000", 8192, false}, 0},
    };
    for (const Case& c : cases) {
        const Placement& p = c.placement;
        SCOPED_TRACE(format_text("1/%d octave, %g to %g Hz, rate %s, L %d%s", c.n, c.from, c.to, p.rate.c_str(),
                                 p.length, p.truncate ? ", truncated" : ""));
        std::vector<std::string> args = {"--fractional-octave",
                                         std::to_string(c.n),
                                         "--from",
                                         format_text("%g", c.from),
                                         "--to",
                                         format_text("%g", c.to),
                                         "--json"};
        for (const std::string& a : p.mtkit_args()) args.push_back(a);
        auto r = run_tones(args);
        ASSERT_EQ(r->run.status, 0) << r->run.err;
        const nlohmann::json report = nlohmann::json::parse(r->run.err);
        const std::vector<long double> expected = mid_bands(c.n, c.from, c.to);
        if (c.expected_count != 0) {
            EXPECT_EQ(expected.size(), c.expected_count);
        }
        ASSERT_EQ(report["tones"].size(), expected.size());

        std::vector<std::int32_t> report_bins;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            const nlohmann::json& t = report["tones"][i];
            const double nominal = t["nominal_hz"];
            EXPECT_NEAR(nominal / static_cast<double>(expected[i]), 1.0, 1e-15) << i;
            const long double x = expected[i] * p.length / p.rate_hz();
            const auto natural = static_cast<std::int32_t>(p.truncate ? std::floor(x) : std::lround(x));
            EXPECT_EQ(t["generator_bin"], std::max(natural, 1)) << i;
            if (t["fate"] == "kept") {
                EXPECT_EQ(t["bin"], t["generator_bin"]) << i;
            }
            if (t["fate"] != "dropped") report_bins.push_back(t["bin"]);
        }
        std::sort(report_bins.begin(), report_bins.end());
        EXPECT_EQ(std::adjacent_find(report_bins.begin(), report_bins.end()), report_bins.end());
        // The list is written in bin order; the generator places each tone
        // on the reported bin.
        EXPECT_EQ(generator_bins(*r, p), report_bins);
    }
}

// No harmonic of a tone and no two-tone sum or difference product up to
// the order lands on a tone's bin: the bins the generator places, every
// product enumerated.
TEST(MtkitTones, AvoidedProductsLandOnNoTone) {
    struct Case {
        std::vector<std::string> args;
        int order;
    };
    const std::vector<Case> cases = {
        {{"--fractional-octave", "3", "--from", "20", "--to", "20000", "--avoid-products", "3"}, 3},
        {{"--log-spaced", "40", "--from", "100", "--to", "15000", "--avoid-products", "2"}, 2},
        {{"--fractional-octave", "6", "--from", "100", "--to", "20000", "--avoid-products", "5", "--odd-bins"}, 5},
    };
    const Placement p;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1] + ", order " + std::to_string(c.order));
        std::vector<std::string> args = c.args;
        args.push_back("--json");
        auto r = run_tones(args);
        ASSERT_EQ(r->run.status, 0) << r->run.err;
        const nlohmann::json report = nlohmann::json::parse(r->run.err);
        const std::vector<std::int32_t> bins = generator_bins(*r, p);
        ASSERT_EQ(bins.size(), report["tones_kept"].get<std::size_t>());
        const std::set<std::int64_t> tone_bins(bins.begin(), bins.end());
        const int k = c.order;
        int products = 0;
        const bool odd = std::find(c.args.begin(), c.args.end(), "--odd-bins") != c.args.end();
        for (std::int64_t a : tone_bins) {
            if (odd) {
                EXPECT_EQ(a % 2, 1) << a;
            }
            for (int h = 2; h <= k; ++h, ++products) EXPECT_EQ(tone_bins.count(h * a), 0u) << h << "*" << a;
            for (std::int64_t b : tone_bins) {
                if (b == a) continue;
                for (int m = 1; m < k; ++m) {
                    for (int n = 1; m + n <= k; ++n, ++products) {
                        EXPECT_EQ(tone_bins.count(m * a + n * b), 0u) << m << "*" << a << " + " << n << "*" << b;
                        EXPECT_EQ(tone_bins.count(std::llabs(m * a - n * b)), 0u)
                            << m << "*" << a << " - " << n << "*" << b;
                    }
                }
            }
        }
        EXPECT_GT(products, 0);
        // The filter had work to do, and the report says which product
        // moved or dropped each tone it touched.
        const std::size_t touched =
            report["tones_moved"].get<std::size_t>() + report["tones_dropped"].get<std::size_t>();
        EXPECT_GT(touched, 0u);
        std::size_t with_product = 0;
        for (const nlohmann::json& t : report["tones"]) {
            if (t.contains("product")) ++with_product;
        }
        EXPECT_GT(with_product, 0u);
    }
}

TEST(MtkitTones, CollisionsHandledAsAsked) {
    const Placement p;
    // Bins 5 and 5 again: the second moves to the nearer free bin, the
    // upper of the two at distance 1 for a tone exactly on its bin.
    auto moved = run_tones({"--bins", "5,5,9"});
    ASSERT_EQ(moved->run.status, 0) << moved->run.err;
    EXPECT_EQ(generator_bins(*moved, p), (std::vector<std::int32_t>{5, 6, 9}));
    EXPECT_NE(moved->run.err.find("moved from bin 5 to bin 6"), std::string::npos) << moved->run.err;
    // 1000 and 1000.5 Hz both round to bin 171 (at 170.67 and 170.75): the
    // second moves to the free neighbour on the side of its frequency.
    auto side = run_tones({"--linear", "0.5", "--from", "1000", "--to", "1000.5"});
    ASSERT_EQ(side->run.status, 0) << side->run.err;
    EXPECT_EQ(generator_bins(*side, p), (std::vector<std::int32_t>{170, 171}));

    auto dropped = run_tones({"--bins", "5,5,9", "--on-collision", "drop"});
    ASSERT_EQ(dropped->run.status, 0) << dropped->run.err;
    EXPECT_EQ(generator_bins(*dropped, p), (std::vector<std::int32_t>{5, 9}));

    auto refused = run_tones({"--bins", "5,5,9", "--on-collision", "error"});
    EXPECT_EQ(refused->run.status, 1);
    EXPECT_EQ(refused->run.err.rfind("mtkit: set.dat: ", 0), 0u) << refused->run.err;
    EXPECT_NE(refused->run.err.find("bin 5"), std::string::npos) << refused->run.err;
    EXPECT_FALSE(refused->wrote());
}

// Levels from their definitions: dB re 1 V per tone, a slope of s dB per
// octave about 1 kHz at the placed frequency, and the RMS of the sum
// sqrt(sum a^2 / 2).
TEST(MtkitTones, Levels) {
    const long double bin_hz = 48000.0L / 8192;
    auto placed_hz = [&](const ComponentLine& c) { return std::lroundl(c.frequency_hz / bin_hz) * bin_hz; };
    const std::vector<std::string> thirds = {"--fractional-octave", "3", "--from", "20", "--to", "20000"};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = thirds;
        a.insert(a.end(), extra.begin(), extra.end());
        return run_tones(a);
    };

    auto flat = with({"--level", "-10"});
    ASSERT_EQ(flat->run.status, 0) << flat->run.err;
    EXPECT_TRUE(parse_component_list_text(flat->list()).amplitude_in_db);
    for (const ComponentLine& c : components_of(flat->list())) EXPECT_EQ(c.amplitude, -10.0);

    auto pink = with({"--level", "6", "--slope", "-3"});
    ASSERT_EQ(pink->run.status, 0) << pink->run.err;
    const std::vector<ComponentLine> pink_tones = components_of(pink->list());
    ASSERT_EQ(pink_tones.size(), 31u);
    for (const ComponentLine& c : pink_tones) {
        EXPECT_NEAR(c.amplitude, static_cast<double>(6 - 3 * std::log2(placed_hz(c) / 1000)), 1e-12);
    }

    auto total = with({"--total-rms", "0", "--slope", "-3", "--linear-amplitudes"});
    ASSERT_EQ(total->run.status, 0) << total->run.err;
    EXPECT_FALSE(parse_component_list_text(total->list()).amplitude_in_db);
    const std::vector<ComponentLine> volts = components_of(total->list());
    ASSERT_EQ(volts.size(), 31u);
    long double power = 0;
    for (const ComponentLine& c : volts) {
        power += static_cast<long double>(c.amplitude) * c.amplitude / 2;
        const long double db_re_first = 20 * std::log10(c.amplitude / volts.front().amplitude);
        EXPECT_NEAR(static_cast<double>(db_re_first),
                    static_cast<double>(-3 * std::log2(placed_hz(c) / placed_hz(volts.front()))), 1e-9);
    }
    EXPECT_NEAR(static_cast<double>(std::sqrt(power)), 1.0, 1e-14);
    EXPECT_NE(total->run.err.find("total RMS 0.000 dB re 1 V"), std::string::npos) << total->run.err;

    // Equal levels sharing -20 dB: each -20 - 10 log10(31 / 2).
    auto shared = with({"--total-rms", "-20"});
    ASSERT_EQ(shared->run.status, 0) << shared->run.err;
    for (const ComponentLine& c : components_of(shared->list())) {
        EXPECT_NEAR(c.amplitude, -20 - 10 * std::log10(31.0 / 2), 1e-12);
    }
}

// What the command line cannot mean is a usage error (status 2); what the
// recipe cannot give is a failure (status 1). Neither writes anything.
TEST(MtkitTones, Refusals) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;  // the start of standard error
    };
    const std::vector<Case> cases = {
        {{}, 2, "mtkit: recipe: give exactly one of --fractional-octave, --log-spaced, --linear and --bins"},
        {{"--bins", "1-3", "--linear", "5", "--from", "1", "--to", "9"}, 2, "mtkit: recipe: give exactly one"},
        {{"--bins", "1-3", "--from", "5"}, 2, "mtkit: --bins: takes no --from or --to"},
        {{"--log-spaced", "5", "--from", "100"}, 2, "mtkit: recipe: --fractional-octave, --log-spaced and --linear"},
        {{"--bins", "1-x"}, 2, "mtkit: --bins: "},
        {{"--bins", "3", "--on-collision", "shift"}, 2, "mtkit: --on-collision: "},
        {{"--bins", "3", "--level", "0", "--total-rms", "0"}, 2, "mtkit: --level excludes --total-rms"},
        {{"--bins", "3", "--rate", "-1"}, 2, "mtkit: --rate must be a number of Hz above 0, not \"-1\"\n"},
        {{"--bins", "3", "--rate", "48k"}, 2, "mtkit: --rate must be a number of Hz above 0, not \"48k\"\n"},
        {{"--bins", "3", "--length", "1048577"}, 2, "mtkit: --length must be at most 1048576, not 1048577\n"},
        {{"--fractional-octave", "3", "--from", "2000", "--to", "1000"},
         1,
         "mtkit: set.dat: the frequency range runs backwards: from 2000 Hz to 1000 Hz"},
        {{"--linear", "1000", "--from", "30000", "--to", "40000"},
         1,
         "mtkit: set.dat: no tone is left to write (11 asked for, every one dropped)"},
        {{"--bins", "3", "--linear-amplitudes", "--title", "Levels in dB"},
         1,
         "mtkit: set.dat: the title contains \"dB\""},
    };
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        auto r = run_tones(c.args);
        EXPECT_EQ(r->run.status, c.status);
        EXPECT_EQ(r->run.err.substr(0, c.message.size()), c.message) << r->run.err;
        EXPECT_TRUE(r->run.out.empty());
        EXPECT_FALSE(r->wrote());
    }
}

// The text report on standard error and the JSON one on standard output
// tell the same tones the same way.
TEST(MtkitTones, TextAndJsonReportsAgree) {
    const std::vector<std::string> args = {"--bins", "7,7,2000,5000", "--title", "Four tones"};
    auto text = run_tones(args);
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    auto json = run_tones(json_args);
    ASSERT_EQ(text->run.status, 0) << text->run.err;
    ASSERT_EQ(json->run.status, 0) << json->run.err;
    EXPECT_TRUE(text->run.out.empty());
    EXPECT_TRUE(json->run.out.empty());
    EXPECT_EQ(text->list(), json->list());
    EXPECT_EQ(text->list().substr(0, text->list().find('\n')), "Four tones (dB re 1 V)");
    const nlohmann::json report = nlohmann::json::parse(json->run.err);
    EXPECT_EQ(report["tones_asked"], 4);
    EXPECT_EQ(report["tones_kept"], 3);
    EXPECT_EQ(report["tones_moved"], 1);
    EXPECT_EQ(report["tones_dropped"], 1);
    EXPECT_EQ(report["tones"][3]["reason"], "beyond_half_rate");
    // Bin k lies at k * 48000 / 8192 = k * 5.859375 Hz; three tones of
    // 1 V peak sum to an RMS of sqrt(3 / 2) V.
    EXPECT_EQ(text->run.err,
              "  41.015625 Hz: bin 7, 41.015625 Hz\n"
              "  41.015625 Hz: moved from bin 7 to bin 8, 46.875 Hz: bin 7 taken by the tone at 41.015625 Hz\n"
              "  11718.75 Hz: bin 2000, 11718.75 Hz\n"
              "  29296.875 Hz: dropped from bin 5000: at or above half the rate\n"
              "4 tones asked for, 3 kept (1 moved), 1 dropped\n" +
                  format_text("total RMS %.3f dB re 1 V; written to set.dat\n", 10 * std::log10(1.5)));
}

// Tone by tone, on a set where every fate occurs: odd bins move even ones,
// products move or drop tones, a collision moves one, and the top goes
// beyond half the rate. Each line of the text report says what the JSON
// says of the same tone.
TEST(MtkitTones, TextAndJsonReportsAgreeToneByTone) {
    const std::vector<std::string> args = {"--fractional-octave", "3", "--from", "400", "--to", "30000", "--odd-bins",
                                           "--avoid-products",    "3"};
    auto text = run_tones(args);
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    auto json = run_tones(json_args);
    ASSERT_EQ(text->run.status, 0) << text->run.err;
    ASSERT_EQ(json->run.status, 0) << json->run.err;
    const nlohmann::json tones = nlohmann::json::parse(json->run.err)["tones"];
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text->run.err.size();) {
        const std::size_t end = text->run.err.find('\n', at);
        lines.push_back(text->run.err.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), tones.size() + 2);  // the counts and the total follow
    std::map<std::string, int> fates;
    for (std::size_t i = 0; i < tones.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        const nlohmann::json& t = tones[i];
        const std::string fate = t["fate"];
        ++fates[fate];
        double nominal = 0, placed = 0;
        int from = 0, to = 0, used = 0;
        ASSERT_EQ(std::sscanf(lines[i].c_str(), " %lf Hz: %n", &nominal, &used), 1);
        EXPECT_NEAR(nominal, t["nominal_hz"].get<double>(), 1e-9 * nominal);
        const std::string rest = lines[i].substr(static_cast<std::size_t>(used));
        if (fate == "kept") {
            ASSERT_EQ(std::sscanf(rest.c_str(), "bin %d, %lf Hz", &to, &placed), 2);
            EXPECT_EQ(to, t["generator_bin"]);
        } else if (fate == "moved") {
            ASSERT_EQ(std::sscanf(rest.c_str(), "moved from bin %d to bin %d, %lf Hz", &from, &to, &placed), 3);
            EXPECT_EQ(from, t["generator_bin"]);
        } else {
            ASSERT_EQ(fate, "dropped");
            ASSERT_EQ(std::sscanf(rest.c_str(), "dropped from bin %d", &from), 1);
            EXPECT_EQ(from, t["generator_bin"]);
            EXPECT_FALSE(t.contains("bin"));
            continue;
        }
        EXPECT_EQ(to, t["bin"]);
        EXPECT_NEAR(placed, t["placed_hz"].get<double>(), 1e-9 * placed);
        // The text names the reason for a move as the JSON does.
        const std::string reason = t["reason"];
        const std::map<std::string, std::string> said = {
            {"none", ""}, {"even_bin", "even bin"}, {"collision", "taken by the tone at"}, {"product", "product "}};
        EXPECT_NE(rest.find(said.at(reason)), std::string::npos) << reason;
    }
    EXPECT_GT(fates["kept"], 0);
    EXPECT_GT(fates["moved"], 0);
    EXPECT_GT(fates["dropped"], 0);
}

// --channels N: the kept tones dealt out in turn, in frequency order, so
// that no two lists share a bin and together they are the one list's
// tones; each list's levels set as the one list's are (a total RMS per
// list), and either every list is written or none.
TEST(MtkitTones, ChannelsDealTheTonesOutToDisjointLists) {
    const std::vector<std::string> recipe = {"--fractional-octave", "3", "--from", "20", "--to", "20000", "--odd-bins"};
    const auto one = run_tones(recipe);
    ASSERT_EQ(one->run.status, 0) << one->run.err;
    const std::vector<ComponentLine> all = components_of(one->list());
    ASSERT_GT(all.size(), 20u);
    for (int n : {2, 3, 7}) {
        SCOPED_TRACE(n);
        std::vector<std::string> args = recipe;
        args.insert(args.end(), {"--channels", std::to_string(n)});
        const auto split = run_tones(args);
        ASSERT_EQ(split->run.status, 0) << split->run.err;
        EXPECT_FALSE(split->wrote());  // set.dat itself is not written
        std::set<double> seen;
        std::size_t total = 0;
        for (int c = 1; c <= n; ++c) {
            const std::string name = split->dir.file("set-" + std::to_string(c) + ".dat");
            const std::string text = read_file(name);
            EXPECT_NE(text.find("(channel " + std::to_string(c) + " of " + std::to_string(n) + ")"), std::string::npos);
            const std::vector<ComponentLine> mine = components_of(text);
            for (std::size_t i = 0; i < mine.size(); ++i) {
                const ComponentLine& expected = all[static_cast<std::size_t>(c - 1) + i * static_cast<std::size_t>(n)];
                EXPECT_EQ(mine[i].frequency_hz, expected.frequency_hz);
                EXPECT_EQ(mine[i].amplitude, expected.amplitude);
                EXPECT_TRUE(seen.insert(mine[i].frequency_hz).second) << "bin shared: " << mine[i].frequency_hz;
            }
            total += mine.size();
        }
        EXPECT_EQ(total, all.size());
    }

    // --total-rms is each list's: sqrt(sum a^2 / 2) = 10^(-20/20) V.
    std::vector<std::string> rms = recipe;
    rms.insert(rms.end(), {"--channels", "2", "--total-rms", "-20", "--slope", "-3"});
    const auto levelled = run_tones(rms);
    ASSERT_EQ(levelled->run.status, 0) << levelled->run.err;
    for (const char* name : {"set-1.dat", "set-2.dat"}) {
        long double power = 0;
        for (const ComponentLine& c : components_of(read_file(levelled->dir.file(name)))) {
            const long double a = std::pow(10.0L, c.amplitude / 20.0L);
            power += a * a / 2;
        }
        EXPECT_NEAR(static_cast<double>(std::sqrt(power)), 0.1, 1e-12) << name;
    }

    // All or none: a folder in the place of the second list fails the run
    // and leaves the first as it was.
    TempDir dir;
    write_file(dir.file("set-1.dat"), "an older list");
    ASSERT_EQ(mkdir(dir.file("set-2.dat").c_str(), 0700), 0);
    std::vector<std::string> blocked = {"tones", "-o", "set.dat", "--bins", "3-9", "--channels", "3"};
    const RunOutput failed = run_mtkit(blocked, dir.path());
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("mtkit: set-2.dat: "), std::string::npos) << failed.err;
    EXPECT_EQ(read_file(dir.file("set-1.dat")), "an older list");
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"set-1.dat"}));
    // A list that fails as it is written (a link to a full device) does so
    // after the others are complete, and none of them is put in place.
    ASSERT_EQ(rmdir(dir.file("set-2.dat").c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("set-3.dat").c_str()), 0);
    const RunOutput full = run_mtkit(blocked, dir.path());
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("mtkit: set-3.dat: cannot write the component list"), std::string::npos) << full.err;
    EXPECT_EQ(read_file(dir.file("set-1.dat")), "an older list");
    EXPECT_FALSE(file_exists(dir.file("set-2.dat")));
    EXPECT_EQ(files_in(dir.path()), (std::set<std::string>{"set-1.dat"}));  // no temporary file left
    // Fewer tones than channels.
    const RunOutput few = run_mtkit({"tones", "-o", "x.dat", "--bins", "3,5", "--channels", "3"}, dir.path());
    EXPECT_EQ(few.status, 1);
    EXPECT_NE(few.err.find("2 tone(s) kept, too few for 3 channels"), std::string::npos) << few.err;
}
