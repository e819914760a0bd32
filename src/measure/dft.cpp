#include <fftw3.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>

#include "measure/measure.h"
#include "measure/measure_internal.h"

namespace multitone::measure_detail {

namespace {

// FFTW's planner is not thread-safe, its execute functions are. The
// planner is made safe for the whole process (other code planning FFTW
// transforms at the same time included); the lock is for FFTW builds where
// that call is a no-op and for this module's own plans meanwhile.
std::mutex& planner_mutex() {
    static std::mutex m;
    static std::once_flag once;
    std::call_once(once, [] { fftw_make_planner_thread_safe(); });
    return m;
}

int fftw_size(std::int64_t n) {
    if (n < 1 || n > std::numeric_limits<int>::max()) {
        throw MeasureError(MeasureErrorCode::invalid_input, "transform size " + std::to_string(n) + " out of range");
    }
    return static_cast<int>(n);
}

template <class T>
T* allocate(std::int64_t count) {
    void* p = fftw_malloc(sizeof(T) * static_cast<std::size_t>(count));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
}

fftw_complex* as_fftw(cplx* p) { return reinterpret_cast<fftw_complex*>(p); }

}  // namespace

std::string format_number(double value, int digits) {
    char buffer[64];
    auto result = digits > 0 ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, digits)
                             : std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

RealDft::RealDft(std::int64_t size) : size_(size) {
    int n = fftw_size(size);
    real_ = allocate<double>(size);
    spectrum_ = allocate<cplx>(size / 2 + 1);
    std::lock_guard<std::mutex> lock(planner_mutex());
    forward_plan_ = fftw_plan_dft_r2c_1d(n, real_, as_fftw(spectrum_), FFTW_ESTIMATE);
    inverse_plan_ = fftw_plan_dft_c2r_1d(n, as_fftw(spectrum_), real_, FFTW_ESTIMATE);
    if (forward_plan_ == nullptr || inverse_plan_ == nullptr) throw std::bad_alloc();
}

RealDft::~RealDft() {
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        fftw_destroy_plan(static_cast<fftw_plan>(forward_plan_));
        fftw_destroy_plan(static_cast<fftw_plan>(inverse_plan_));
    }
    fftw_free(real_);
    fftw_free(spectrum_);
}

void RealDft::forward(const double* in, cplx* out) {
    std::memcpy(real_, in, sizeof(double) * static_cast<std::size_t>(size_));
    fftw_execute_dft_r2c(static_cast<fftw_plan>(forward_plan_), real_, as_fftw(spectrum_));
    std::memcpy(static_cast<void*>(out), spectrum_, sizeof(cplx) * static_cast<std::size_t>(bin_count()));
}

void RealDft::inverse(const cplx* in, double* out) {
    // c2r overwrites its input, so it works on the object's own copy.
    std::memcpy(static_cast<void*>(spectrum_), in, sizeof(cplx) * static_cast<std::size_t>(bin_count()));
    fftw_execute_dft_c2r(static_cast<fftw_plan>(inverse_plan_), as_fftw(spectrum_), real_);
    std::memcpy(out, real_, sizeof(double) * static_cast<std::size_t>(size_));
}

ComplexInverseDft::ComplexInverseDft(std::int64_t size) : size_(size) {
    int n = fftw_size(size);
    buffer_ = allocate<cplx>(size);
    std::lock_guard<std::mutex> lock(planner_mutex());
    plan_ = fftw_plan_dft_1d(n, as_fftw(buffer_), as_fftw(buffer_), FFTW_BACKWARD, FFTW_ESTIMATE);
    if (plan_ == nullptr) throw std::bad_alloc();
}

ComplexInverseDft::~ComplexInverseDft() {
    {
        std::lock_guard<std::mutex> lock(planner_mutex());
        fftw_destroy_plan(static_cast<fftw_plan>(plan_));
    }
    fftw_free(buffer_);
}

void ComplexInverseDft::clear() { std::fill(buffer_, buffer_ + size_, cplx(0.0, 0.0)); }

void ComplexInverseDft::run() { fftw_execute(static_cast<fftw_plan>(plan_)); }

PeriodSpectra period_spectra(const double* first, std::int64_t period_count, RealDft& dft) {
    PeriodSpectra s;
    s.period_samples = dft.size();
    s.period_count = period_count;
    s.bin_count = dft.bin_count();
    s.bins.resize(static_cast<std::size_t>(period_count * s.bin_count));
    for (std::int64_t m = 0; m < period_count; ++m) {
        dft.forward(first + m * s.period_samples, s.bins.data() + m * s.bin_count);
    }
    return s;
}

}  // namespace multitone::measure_detail
