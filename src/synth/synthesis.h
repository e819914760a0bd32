// The sample buffer and the summing of the sines.
//
// SampleBuffer entry i holds the waveform at sample time t = i - A, A being
// guard_length: entries A .. A + S - 1 are the waveform written out, the A
// entries before and the A + 1 after are guard samples for the
// interpolation filter. Values are in input units.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "numeric/angles.h"

namespace multitone {

// The extended constants of the synthesis, each the 80-bit value nearest
// to the exact one. The output bytes depend on every one of them, the
// extended 0.05 included: the level setting uses the 64-bit 0.05 widened,
// a different value, on purpose.
inline constexpr long double two_pi = 2 * pi_extended;  // exact: doubling keeps the rounding
inline constexpr long double radians_per_degree = 0.0174532925199432957692369076848861271L;
inline constexpr long double db_to_exponent = 0.05L;

struct SampleBuffer {
    std::vector<long double> entries;  // S + 2A + 1, zero when allocated
    std::int32_t guard = 0;            // A

    // The entry of sample time 0; times -A .. S + A are valid around it.
    long double* time0() { return entries.data() + guard; }
    const long double* time0() const { return entries.data() + guard; }
};

// The zeroed SampleBuffer of buffer_length + 2 guard + 1 entries (the count
// worked out in 32 bits); fatal error 7 when it cannot be allocated.
SampleBuffer allocate_sample_buffer(std::int32_t buffer_length, std::int32_t guard);

// A placed component as the synthesis sums it: amplitude * sin(t * omega + phi).
struct ToneRecord {
    long double amplitude;  // input units
    long double omega;      // radians per sample
    long double phi;        // radians
};

// The tone of a component: omega = (cycle_count / cycle_length) * 2 pi,
// phi = phase_deg * (pi / 180), and the amplitude as given, or
// 10^(amplitude * 0.05) for a list in dB.
ToneRecord tone_of(std::int32_t cycle_count, std::int32_t cycle_length, long double amplitude, long double phase_deg,
                   bool amplitude_in_db);

// Adds the tones, in the order given, to every entry of the buffer. Every
// entry receives them through the same expression whichever thread computes
// it, so the buffer does not depend on `threads` (0: every usable CPU).
void sum_tones(SampleBuffer& buffer, const ToneRecord* tones, std::size_t count, unsigned threads);

// Collects the tones of a component list and sums them into the buffer at
// most max_pending_tones at a time: the entries are independent, so the
// whole list is summed once it is read, spread over the CPUs, in list order.
inline constexpr std::size_t max_pending_tones = std::size_t{1} << 16;
class ToneSummer {
public:
    // expected_tones sizes the list (the counting pass's total).
    ToneSummer(SampleBuffer& buffer, std::int64_t expected_tones, unsigned threads);
    void add(const ToneRecord& tone);
    // Sums the tones still pending.
    void finish();

private:
    SampleBuffer& buffer_;
    unsigned threads_;
    std::vector<ToneRecord> pending_;
    std::size_t capacity_;
};

}  // namespace multitone
