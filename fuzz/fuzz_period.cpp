// The period search on samples made from the input, against the rule it
// promises, checked by brute force: P is the smallest shift at which every
// sample agrees within one count with its counterpart in the first P,
// confirmed over at least min(P, period_confirmation_samples) samples; n
// when there is none. The search's bounded work never runs out on inputs
// this small.
//
// The first byte picks how the rest becomes samples: 32-bit counts as they
// are, or one signed byte per sample (near-still signals, where one-count
// agreement matters), or a short pattern repeated over a length with
// one-count nudges, so that true periods (and ones that a nudge of two
// counts between copies breaks) are common.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "analysis/periodic.h"

using namespace multitone;

namespace {

std::vector<std::int32_t> samples_of(const std::uint8_t* data, std::size_t size) {
    std::vector<std::int32_t> x;
    if (size == 0) return x;
    const std::uint8_t mode = data[0] % 3;
    ++data;
    --size;
    if (mode == 0) {
        for (std::size_t i = 0; i + 4 <= size; i += 4) {
            std::uint32_t v;
            std::memcpy(&v, data + i, 4);
            x.push_back(static_cast<std::int32_t>(v));
        }
    } else if (mode == 1) {
        for (std::size_t i = 0; i < size; ++i) x.push_back(static_cast<std::int8_t>(data[i]));
    } else if (size >= 4) {
        // Two bytes of length (up to 4096 samples), a byte of how often a
        // sample is nudged by one count either way, then the pattern.
        const std::size_t n = (data[0] | std::size_t{data[1]} << 8) % 4097;
        const std::uint32_t density = data[2];
        const std::uint8_t* pattern = data + 3;
        const std::size_t p = size - 3;
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t hash = static_cast<std::uint32_t>(i + 1) * 2654435761u;
            const int nudge = (hash >> 24) < density ? ((hash >> 8 & 1) != 0 ? 1 : -1) : 0;
            x.push_back(static_cast<std::int8_t>(pattern[i % p]) * 1000 + nudge);
        }
    }
    return x;
}

bool agrees(std::int32_t a, std::int32_t b) {
    const std::int64_t d = std::int64_t{a} - b;
    return d >= -1 && d <= 1;
}

// The promised period, by trying every shift in full.
std::size_t brute_force_period(const std::vector<std::int32_t>& x) {
    const std::size_t n = x.size();
    for (std::size_t p = 1; p < n; ++p) {
        if (n - p < std::min(p, period_confirmation_samples)) break;
        bool repeats = true;
        for (std::size_t i = p; i < n && repeats; ++i) repeats = agrees(x[i], x[i % p]);
        if (repeats) return p;
    }
    return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::int32_t> x = samples_of(data, size);
    if (x.empty()) {
        try {
            find_period(x);
        } catch (const AnalysisError&) {
            return 0;
        }
        __builtin_trap();
    }
    const PeriodResult r = find_period(x);
    const std::size_t n = x.size();
    const std::size_t expected = brute_force_period(x);
    if (!r.search_complete) __builtin_trap();
    if (r.period_samples != expected) __builtin_trap();
    if (r.repetition_found != (expected < n)) __builtin_trap();
    if (r.whole_periods != (n % r.period_samples == 0)) __builtin_trap();
    return 0;
}
