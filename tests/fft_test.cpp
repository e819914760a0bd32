// numeric/fft.h against transforms known in closed form: an impulse, a
// constant, the alternating sequence at the Nyquist frequency, a cosine on
// a bin, at even and odd sizes; the round trip and the size limits.
#include "numeric/fft.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

namespace multitone {
namespace {

constexpr double pi = 3.14159265358979323846;
const std::size_t sizes[] = {1, 2, 3, 7, 8, 15, 64, 97, 1000};

// Rounding of a transform of size n: a few ulps times log n per value.
double tolerance(std::size_t n) { return 1e-13 * static_cast<double>(n); }

std::complex<double> unit(double turns) { return std::polar(1.0, 2.0 * pi * turns); }

void expect_near(std::complex<double> got, std::complex<double> want, double tol, std::size_t n, std::size_t k) {
    EXPECT_NEAR(got.real(), want.real(), tol) << "size " << n << ", entry " << k;
    EXPECT_NEAR(got.imag(), want.imag(), tol) << "size " << n << ", entry " << k;
}

TEST(RealFft, ImpulseHasEveryCoefficientOnTheUnitCircle) {
    for (std::size_t n : sizes) {
        for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
            RealFft fft(n);
            for (std::size_t i = 0; i < n; ++i) fft.real()[i] = i == at ? 1.0 : 0.0;
            fft.forward();
            // sum_t delta(t - at) e^(-2 pi i k t / n) = e^(-2 pi i k at / n).
            for (std::size_t k = 0; k <= n / 2; ++k) {
                const double turns = -static_cast<double>(k * at % n) / static_cast<double>(n);
                expect_near(fft.spectrum()[k], unit(turns), tolerance(n), n, k);
            }
        }
    }
}

TEST(RealFft, ConstantHasOnlyDcAndAlternatingOnlyNyquist) {
    for (std::size_t n : sizes) {
        RealFft dc(n);
        for (std::size_t i = 0; i < n; ++i) dc.real()[i] = 0.25;
        dc.forward();
        for (std::size_t k = 0; k <= n / 2; ++k) {
            expect_near(dc.spectrum()[k], k == 0 ? 0.25 * static_cast<double>(n) : 0.0, tolerance(n), n, k);
        }
        // The real input is kept.
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dc.real()[i], 0.25);
        if (n % 2 != 0) continue;
        RealFft nyquist(n);
        for (std::size_t i = 0; i < n; ++i) nyquist.real()[i] = i % 2 == 0 ? 1.0 : -1.0;
        nyquist.forward();
        for (std::size_t k = 0; k <= n / 2; ++k) {
            expect_near(nyquist.spectrum()[k], k == n / 2 ? static_cast<double>(n) : 0.0, tolerance(n), n, k);
        }
    }
}

TEST(RealFft, CosineOnABinHasHalfItsAmplitudeTimesTheSizeThere) {
    for (std::size_t n : {std::size_t{7}, std::size_t{15}, std::size_t{97}, std::size_t{1000}}) {
        const std::size_t bin = n / 3;
        const double phase = 0.3;
        RealFft fft(n);
        for (std::size_t t = 0; t < n; ++t) {
            fft.real()[t] = 2.0 * std::cos(2.0 * pi * static_cast<double>(bin * t) / static_cast<double>(n) + phase);
        }
        fft.forward();
        for (std::size_t k = 0; k <= n / 2; ++k) {
            const std::complex<double> want = k == bin ? static_cast<double>(n) * std::polar(1.0, phase) : 0.0;
            expect_near(fft.spectrum()[k], want, tolerance(n), n, k);
        }
    }
}

TEST(RealFft, InverseOfForwardIsTheSizeTimesTheInputWhateverTheIgnoredImaginaryParts) {
    for (std::size_t n : sizes) {
        RealFft fft(n);
        std::vector<double> x(n);
        for (std::size_t i = 0; i < n; ++i) x[i] = std::sin(1.7 * static_cast<double>(i * i) + 0.2);
        std::copy(x.begin(), x.end(), fft.real());
        fft.forward();
        // Entry 0, and entry n / 2 of an even size, are real in any real
        // signal's spectrum: the inverse ignores what their imaginary parts hold.
        fft.spectrum()[0] += std::complex<double>(0.0, 5.0);
        if (n % 2 == 0) fft.spectrum()[n / 2] += std::complex<double>(0.0, -3.0);
        fft.inverse();
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(fft.real()[i], static_cast<double>(n) * x[i], tolerance(n)) << "size " << n << ", entry " << i;
        }
    }
}

TEST(ComplexInverseFft, OneCoefficientGivesThePhasorOfItsFrequency) {
    for (std::size_t n : sizes) {
        const std::size_t k0 = (2 * n) / 3;
        ComplexInverseFft fft(n);
        for (std::size_t k = 0; k < n; ++k) fft.data()[k] = k == k0 ? std::complex<double>(0.0, 2.0) : 0.0;
        fft.inverse();
        // 2i e^(2 pi i k0 t / n).
        for (std::size_t t = 0; t < n; ++t) {
            const double turns = static_cast<double>(k0 * t % n) / static_cast<double>(n);
            expect_near(fft.data()[t], std::complex<double>(0.0, 2.0) * unit(turns), tolerance(n), n, t);
        }
    }
}

TEST(Fft, SizesOutsideOneToIntMaxAreRefused) {
    EXPECT_THROW(RealFft(0), std::length_error);
    EXPECT_THROW(ComplexInverseFft(0), std::length_error);
    const std::size_t too_big = static_cast<std::size_t>(INT_MAX) + 1;
    EXPECT_THROW(RealFft{too_big}, std::length_error);
    EXPECT_THROW(ComplexInverseFft{too_big}, std::length_error);
}

}  // namespace
}  // namespace multitone
