// Distortion and noise: products of a memoryless polynomial at their
// closed-form levels, the product bins against a brute-force enumeration,
// and white noise at a known level.

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "measure/measure.h"
#include "support/simulated_devices.h"

using namespace multitone;
using namespace multitone::testing;

namespace {

constexpr double full_scale = 8388607.0 / 8388608.0;  // the stimulus's tones are this much below their listing

double db(double ratio) { return 10 * std::log10(ratio); }

const ProductMeasurement* product_at(const Measurement& m, std::int64_t bin) {
    for (const ProductMeasurement& p : m.products) {
        if (p.bin == bin) return &p;
    }
    return nullptr;
}

}  // namespace

// y = x + a2 x^2 + a3 x^3 on two tones A1 sin(t1) + A2 sin(t2). The square
// gives A^2 / 2 at 2k and A1 A2 at k2 +- k1; the cube A^3 / 4 at 3k, 3/4
// A1^2 A2 at 2k1 +- k2, 3/4 A1 A2^2 at 2k2 +- k1, and (3/4 A1^2 + 3/2 A2^2)
// A1 more at the tone k1 itself (likewise k2).
TEST(MeasureDistortion, PolynomialProductsAreFoundAtTheirBinsAndLevels) {
    const std::int64_t L = 4096, k1 = 160, k2 = 230;
    const double A1 = 0.3, A2 = 0.2, a2 = 0.05, a3 = 0.02;
    TestSignal sig;
    sig.period_samples = L;
    sig.rate_hz = 48000.0;
    sig.tones = {{k1, A1, 30.0}, {k2, A2, -100.0}};
    std::vector<double> y = sig.period();
    for (double& v : y) v = v + a2 * v * v + a3 * v * v * v;

    MeasureOptions options;
    options.want_products = true;
    Measurement m = measure_recording(tile(y, 4 * L), sig.rate_hz, sig.stimulus(), options);

    const double a1 = A1 * full_scale, b1 = A2 * full_scale;
    const double g1 = 1 + a3 * (0.75 * a1 * a1 + 1.5 * b1 * b1), g2 = 1 + a3 * (0.75 * b1 * b1 + 1.5 * a1 * a1);
    ASSERT_EQ(m.tones.size(), 2u);
    EXPECT_NEAR(m.tones[0].gain_db, 20 * std::log10(g1), 0.01);
    EXPECT_NEAR(m.tones[1].gain_db, 20 * std::log10(g2), 0.01);
    // Two tones fix the latency only modulo L / (k2 - k1).
    EXPECT_TRUE(m.latency_ambiguous);
    EXPECT_NEAR(m.latency_ambiguity_samples, 4096.0 / 70, 1e-9);
    EXPECT_NEAR(m.latency_samples, 0.0, 0.01);
    // The cube makes the two gains differ by 0.1 %, which the latency's
    // minimum-phase step reads as a filter's slope: a tenth of a degree.
    EXPECT_NEAR(m.tones[0].phase_deg, 0.0, 0.2);
    EXPECT_NEAR(m.tones[1].phase_deg, 0.0, 0.2);

    struct Product {
        std::int64_t bin;
        int order;
        double amplitude;
    };
    const Product expected[] = {
        {2 * k1, 2, a2 * a1 * a1 / 2},
        {2 * k2, 2, a2 * b1 * b1 / 2},
        {k2 - k1, 2, a2 * a1 * b1},
        {k1 + k2, 2, a2 * a1 * b1},
        {3 * k1, 3, a3 * a1 * a1 * a1 / 4},
        {3 * k2, 3, a3 * b1 * b1 * b1 / 4},
        {2 * k1 - k2, 3, 0.75 * a3 * a1 * a1 * b1},
        {2 * k1 + k2, 3, 0.75 * a3 * a1 * a1 * b1},
        {2 * k2 - k1, 3, 0.75 * a3 * a1 * b1 * b1},
        {2 * k2 + k1, 3, 0.75 * a3 * a1 * b1 * b1},
    };
    double distortion = 0;
    std::map<std::int64_t, bool> is_expected;
    for (const Product& p : expected) {
        SCOPED_TRACE(p.bin);
        const ProductMeasurement* got = product_at(m, p.bin);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->order, p.order);
        EXPECT_NEAR(got->level_dbfs, 20 * std::log10(p.amplitude), 0.1);
        distortion += p.amplitude * p.amplitude / 2;
        is_expected[p.bin] = true;
    }
    // Orders 4 and 5 of the two tones have bins too, with nothing in them.
    EXPECT_GT(m.products.size(), std::size(expected));
    for (const ProductMeasurement& p : m.products) {
        if (!is_expected[p.bin]) {
            EXPECT_LT(p.level_dbfs, -140.0) << "bin " << p.bin;
        }
    }
    const double tones = (a1 * g1 * a1 * g1 + b1 * g2 * b1 * g2) / 2;
    EXPECT_TRUE(m.distortion_resolved);
    EXPECT_NEAR(m.distortion_db, db(distortion / tones), 0.1);
    // None of it is noise.
    EXPECT_LT(m.noise_db, -120.0);
    EXPECT_NEAR(m.distortion_plus_noise_db, m.distortion_db, 0.01);
}

// Every bin's class against a brute-force enumeration of the sums of up to
// N signed tone bins, folded about half the rate: tones near half the rate
// make high orders fold.
TEST(MeasureDistortion, ProductBinsAreEveryFoldedCombinationOfTheLowestOrder) {
    struct Case {
        std::int64_t L;
        std::vector<std::int64_t> bins;
        int max_order;
    };
    const Case cases[] = {
        {256, {60, 97, 120}, 5},
        {256, {60, 97, 120}, 2},
        {4096, {2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max_order);
        // Every sequence of n signed tones, n = 1 .. N: a sum whose terms
        // cancel is reached at its own, lower n first.
        std::map<std::int64_t, int> lowest;
        std::vector<std::int64_t> sums = {0};
        for (int n = 1; n <= c.max_order; ++n) {
            std::vector<std::int64_t> next;
            for (std::int64_t s0 : sums) {
                for (std::int64_t k : c.bins) {
                    next.push_back(s0 + k);
                    next.push_back(s0 - k);
                }
            }
            for (std::int64_t sum : next) {
                std::int64_t b = ((sum % c.L) + c.L) % c.L;
                if (2 * b > c.L) b = c.L - b;
                if (lowest.find(b) == lowest.end()) lowest[b] = n;
            }
            sums = std::move(next);
        }
        TestSignal sig = signal_on_bins(c.L, 48000.0, c.bins, 0.5 / static_cast<double>(c.bins.size()));
        MeasureOptions options;
        options.max_order = c.max_order;
        options.want_spectrum = true;
        Measurement m = measure_recording(tile(sig.period(), 3 * c.L), 48000.0, sig.stimulus(), options);
        ASSERT_EQ(m.spectrum.size(), static_cast<std::size_t>(c.L / 2 + 1));
        for (std::int64_t b = 0; b <= c.L / 2; ++b) {
            const BinMeasurement& got = m.spectrum[static_cast<std::size_t>(b)];
            auto it = lowest.find(b);
            int want = it == lowest.end() ? 0 : it->second;
            BinKind kind = b == 0      ? BinKind::dc
                           : want == 1 ? BinKind::tone
                           : want >= 2 ? BinKind::product
                                       : BinKind::noise;
            EXPECT_EQ(got.kind, kind) << "bin " << b;
            if (b != 0) {
                EXPECT_EQ(got.order, want) << "bin " << b;
            }
        }
    }
}

// Seeded white noise of standard deviation sigma: one period's DFT holds L
// sigma^2 of it in every bin, so the noise is sigma^2 (less the DC bin's
// share) against the tones' power, a bin's level is 4 sigma^2 / L as a sine
// amplitude, and a tone of amplitude a stands a^2 L / (4 sigma^2) above
// the noise in its bin. A steady interfering sine on a bin that is neither
// tone nor product survives the averaging and counts as noise too.
TEST(MeasureNoise, WhiteNoiseAndStrayTonesAreMeasuredAtTheirLevel) {
    const std::int64_t L = 4096;
    const std::vector<std::int64_t> bins = {2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597};
    const TestSignal sig = signal_on_bins(L, 48000.0, bins, 0.06);
    const double a = 0.06 * full_scale;
    const double tones = static_cast<double>(bins.size()) * a * a / 2;
    const double length = static_cast<double>(L);
    struct Case {
        const char* name;
        double sigma;
        double stray_amplitude;  // at bin 1999 (order > 2 with max_order 2)
        unsigned seed;
    };
    const Case cases[] = {
        {"noise at -80 dBFS", 1e-4, 0.0, 1},
        {"noise at -100 dBFS", 1e-5, 0.0, 2},
        {"stray tone, little noise", 1e-7, 1e-3, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> x = tile(sig.period(), 65 * L);
        for (std::int64_t n = 0; n < 65 * L; ++n) {
            x[static_cast<std::size_t>(n)] +=
                c.stray_amplitude * std::sin(2 * 3.14159265358979323846 * 1999.0 * static_cast<double>(n) / length);
        }
        add_white_noise(x, c.sigma, c.seed);
        MeasureOptions options;
        options.max_order = 2;
        Measurement m = measure_recording(x, 48000.0, sig.stimulus(), options);
        ASSERT_EQ(m.period_count, 64);
        const double random = c.sigma * c.sigma * (1 - 1 / length);
        const double stray = c.stray_amplitude * c.stray_amplitude / 2;
        EXPECT_NEAR(m.random_noise_db, db(random / tones), 0.2);
        EXPECT_NEAR(m.noise_db, db((random + stray) / tones), 0.2);
        EXPECT_NEAR(m.noise_dbfs_per_bin, db(4 * c.sigma * c.sigma / length), 0.2);
        EXPECT_NEAR(m.noise_average_dbfs_per_bin, m.noise_dbfs_per_bin - db(64.0), 1e-9);
        EXPECT_LT(m.distortion_db, m.noise_db - 20);
        EXPECT_NEAR(m.distortion_plus_noise_db, m.noise_db, 0.05);
        const double snr = db(a * a * length / (4 * c.sigma * c.sigma));
        double mean_snr = 0;
        for (const ToneMeasurement& t : m.tones) {
            EXPECT_NEAR(t.snr_period_db, snr, 2.5) << "bin " << t.bin;
            // The average of 64 periods holds a 64th of one period's noise.
            EXPECT_NEAR(t.snr_db, t.snr_period_db + db(64.0), 1e-9) << "bin " << t.bin;
            EXPECT_NEAR(t.gain_db, 0.0, 0.01) << "bin " << t.bin;
            mean_snr += t.snr_period_db / static_cast<double>(m.tones.size());
        }
        EXPECT_NEAR(mean_snr, snr, 0.5);
        EXPECT_NEAR(m.latency_samples, 0.0, 0.01);
        EXPECT_NEAR(m.clock_offset_ppm, 0.0, 0.01);
    }
}
