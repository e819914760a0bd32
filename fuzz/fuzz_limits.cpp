// A limits file of arbitrary bytes: parsed, and when it is taken, a
// channel judged against it and the checks written as JUnit. A file ends
// in limits or in a LimitsError naming its fault; the judging of any
// limits the parser takes ends in one check per limit.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "mtkit_fuzz_support.h"
#include "verdict/junit.h"
#include "verdict/limits.h"

using namespace multitone;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_streams();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Limits limits;
    try {
        limits = parse_limits(bytes);
    } catch (const LimitsError&) {
        return 0;
    }
    // Tones across the audio band and beyond, a figure not measured (NaN)
    // and an infinite one.
    MeasuredChannel m;
    for (double f = 1; f < 1e6; f *= 1.7) m.tones.push_back({f, std::sin(f), 170 * std::cos(f)});
    m.figures = {{"distortion_db", -80},
                 {"noise_db", std::numeric_limits<double>::quiet_NaN()},
                 {"snr_db", std::numeric_limits<double>::infinity()},
                 {"periods_dropped", 0}};
    m.distortion_by_order = {{2, -90}, {3, -85}};
    const std::vector<Check> checks = judge(m, limits);
    if (junit_report(checks, "unit").empty()) __builtin_trap();
    return 0;
}
