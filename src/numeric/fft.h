// Discrete Fourier transforms of one size, through FFTW (double precision),
// for the analysis, the phase design and the measurement: the one place
// where the project makes FFTW plans.
//
// Plans are made with FFTW_ESTIMATE, which chooses by rule and not by
// timing, so the same size always gets the same algorithm and the same
// rounding: results never depend on the load of the machine. FFTW's
// planner is not thread safe; every plan in this program is made and
// destroyed under one lock here, so a RealFft may be built on any thread.
// Running one RealFft from two threads at once is not allowed.
#pragma once

#include <complex>
#include <cstddef>

namespace multitone {

class RealFft {
public:
    // Transforms of `size` real values, 1 to INT_MAX. Throws
    // std::length_error for a size out of that range, std::bad_alloc when
    // the buffers or the plans cannot be had (and, as far as it can be
    // told beforehand, when FFTW's planner would find no memory, on which
    // it would abort the process).
    explicit RealFft(std::size_t size);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

    std::size_t size() const { return size_; }
    // size() real values.
    double* real() { return real_; }
    // size() / 2 + 1 coefficients, entry k for frequency k / size().
    std::complex<double>* spectrum() { return spectrum_; }

    // spectrum[k] = sum_n real[n] exp(-2 pi i k n / size); real is kept.
    void forward();
    // real[n] = sum over all k of spectrum[k] exp(2 pi i k n / size), the
    // entries above size / 2 being the conjugates of those below (so the
    // imaginary parts of entry 0, and of entry size / 2 for an even size,
    // are ignored). Not normalised; the spectrum is overwritten.
    void inverse();

private:
    std::size_t size_;
    double* real_ = nullptr;
    std::complex<double>* spectrum_ = nullptr;
    void* forward_plan_ = nullptr;
    void* inverse_plan_ = nullptr;
};

// Complex transforms of one size, inverse only: data()[t] becomes the sum
// over k of data()[k] exp(2 pi i k t / size()), in place, not normalised.
class ComplexInverseFft {
public:
    // Throws as RealFft does.
    explicit ComplexInverseFft(std::size_t size);
    ~ComplexInverseFft();
    ComplexInverseFft(const ComplexInverseFft&) = delete;
    ComplexInverseFft& operator=(const ComplexInverseFft&) = delete;

    std::size_t size() const { return size_; }
    std::complex<double>* data() { return data_; }
    void inverse();

private:
    std::size_t size_;
    std::complex<double>* data_ = nullptr;
    void* plan_ = nullptr;
};

}  // namespace multitone
