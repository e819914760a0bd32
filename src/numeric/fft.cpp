#include "numeric/fft.h"

#include <fftw3.h>

#include <climits>
#include <cstdlib>
#include <mutex>
#include <new>
#include <stdexcept>

namespace multitone {

namespace {

// FFTW's planner is not thread-safe, its execute functions are. Every plan
// is made and destroyed under this one lock; FFTW is also told to make its
// planner safe, for any other code in the process that plans.
std::mutex& planner_lock() {
    static std::mutex lock;
    static std::once_flag once;
    std::call_once(once, [] { fftw_make_planner_thread_safe(); });
    return lock;
}

// FFTW's planner allocates its twiddle factors and buffers itself and
// aborts the process when an allocation fails. Before planning, room for
// twice the transform's own buffers (more than the planner was seen to
// take, about their size for a prime length) is asked for and given back
// at once, so that memory running out is a bad_alloc here instead.
bool planner_has_room(std::size_t buffer_bytes) {
    void* room = std::malloc(2 * buffer_bytes);
    if (room == nullptr) return false;
    std::free(room);
    return true;
}

}  // namespace

RealFft::RealFft(std::size_t size) : size_(size) {
    if (size_ < 1 || size_ > static_cast<std::size_t>(INT_MAX)) throw std::length_error("FFT size out of range");
    std::lock_guard<std::mutex> hold(planner_lock());
    real_ = static_cast<double*>(fftw_malloc(sizeof(double) * size_));
    spectrum_ = static_cast<std::complex<double>*>(fftw_malloc(sizeof(fftw_complex) * (size_ / 2 + 1)));
    const int n = static_cast<int>(size_);
    if (real_ != nullptr && spectrum_ != nullptr &&
        planner_has_room(sizeof(double) * size_ + sizeof(fftw_complex) * (size_ / 2 + 1))) {
        auto* coefficients = reinterpret_cast<fftw_complex*>(spectrum_);
        forward_plan_ = fftw_plan_dft_r2c_1d(n, real_, coefficients, FFTW_ESTIMATE);
        inverse_plan_ = fftw_plan_dft_c2r_1d(n, coefficients, real_, FFTW_ESTIMATE);
    }
    if (forward_plan_ == nullptr || inverse_plan_ == nullptr) {
        if (forward_plan_ != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(forward_plan_));
        if (inverse_plan_ != nullptr) fftw_destroy_plan(static_cast<fftw_plan>(inverse_plan_));
        fftw_free(real_);
        fftw_free(spectrum_);
        throw std::bad_alloc();
    }
}

RealFft::~RealFft() {
    std::lock_guard<std::mutex> hold(planner_lock());
    fftw_destroy_plan(static_cast<fftw_plan>(forward_plan_));
    fftw_destroy_plan(static_cast<fftw_plan>(inverse_plan_));
    fftw_free(real_);
    fftw_free(spectrum_);
}

ComplexInverseFft::ComplexInverseFft(std::size_t size) : size_(size) {
    if (size_ < 1 || size_ > static_cast<std::size_t>(INT_MAX)) throw std::length_error("FFT size out of range");
    std::lock_guard<std::mutex> hold(planner_lock());
    data_ = static_cast<std::complex<double>*>(fftw_malloc(sizeof(fftw_complex) * size_));
    if (data_ != nullptr && planner_has_room(sizeof(fftw_complex) * size_)) {
        auto* d = reinterpret_cast<fftw_complex*>(data_);
        plan_ = fftw_plan_dft_1d(static_cast<int>(size_), d, d, FFTW_BACKWARD, FFTW_ESTIMATE);
    }
    if (plan_ == nullptr) {
        fftw_free(data_);
        throw std::bad_alloc();
    }
}

ComplexInverseFft::~ComplexInverseFft() {
    std::lock_guard<std::mutex> hold(planner_lock());
    fftw_destroy_plan(static_cast<fftw_plan>(plan_));
    fftw_free(data_);
}

void ComplexInverseFft::inverse() { fftw_execute(static_cast<fftw_plan>(plan_)); }

void RealFft::forward() { fftw_execute(static_cast<fftw_plan>(forward_plan_)); }

void RealFft::inverse() { fftw_execute(static_cast<fftw_plan>(inverse_plan_)); }

}  // namespace multitone
