#include "synth/synthesis.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "base/errors.h"
#include "numeric/ramp.h"
#include "numeric/sine.h"
#include "platform/parallel.h"

namespace multitone {

namespace {

constexpr std::size_t block = 256;

// The arguments t * omega + phi of one tone for the n entries from `first`,
// formed in 80 bits as they stand.
void tone_arguments(const ToneRecord& tone, std::size_t first, std::size_t n, std::int32_t guard, long double* arg) {
    const long double omega = tone.omega;
    const long double phi = tone.phi;
    for (std::size_t i = 0; i < n; ++i) {
        long double t = static_cast<long double>(static_cast<std::int64_t>(first + i) - guard);
        arg[i] = t * omega + phi;
    }
}

// sum[i] = sum[i] + a * sin(t * omega + phi) for one tone, the sine as an
// 80-bit value.
void add_tone(const ToneRecord& tone, std::size_t first, std::size_t n, std::int32_t guard, long double* sum) {
    long double sine[block];
    tone_arguments(tone, first, n, guard, sine);
    correctly_rounded_sin_n(sine, sine, n);
    const long double a = tone.amplitude;
    for (std::size_t i = 0; i < n; ++i) sum[i] = sum[i] + a * sine[i];
}

// Whether every argument t * omega + phi of the tone splits into the two
// doubles that correctly_rounded_sin_pairs_split takes: with omega and phi
// zero or from 2^-1000 to 2^980 in magnitude, each product and sum is a
// finite multiple of 2^-1074, as is its difference from the nearest double.
bool arguments_split_exactly(const ToneRecord& tone) {
    const auto fits = [](long double v) { return v == 0 || (std::fabs(v) >= 0x1p-1000L && std::fabs(v) < 0x1p980L); };
    return fits(tone.omega) && fits(tone.phi);
}

// The same for four tones in order, with the sines in and out of the
// kernel as pairs of doubles: each argument, the 80-bit value as it stands,
// comes as the double nearest to it and the exact rest (ramp_pairs); each
// sine comes back as the exact sum of two doubles, and the running sum
// takes them in an x87 register (one 80-bit load and store for four tones,
// and 64-bit loads of the sines). hi + lo, summed in 80 bits, is the sine
// itself, so every product and sum is the one above. A tone whose
// arguments or sines have no such pairs sends the four tones the way above.
void add_four_tones(const ToneRecord* tones, std::size_t first, std::size_t n, std::int32_t guard, long double* sum) {
    constexpr std::size_t k = 4;
    double xh[block];
    double xl[block];
    double hi[k][block];
    double lo[k][block];
    std::size_t mpfr_calls = 0;
    bool exact = true;
    for (std::size_t c = 0; c < k && exact; ++c) {
        exact = arguments_split_exactly(tones[c]);
        if (!exact) break;
        ramp_pairs(tones[c].omega, tones[c].phi, static_cast<std::int64_t>(first) - guard, n, xh, xl);
        exact = correctly_rounded_sin_pairs_split(xh, xl, hi[c], lo[c], n, &mpfr_calls);
    }
    if (!exact) {
        for (std::size_t c = 0; c < k; ++c) add_tone(tones[c], first, n, guard, sum);
        return;
    }
    const long double a0 = tones[0].amplitude;
    const long double a1 = tones[1].amplitude;
    const long double a2 = tones[2].amplitude;
    const long double a3 = tones[3].amplitude;
    for (std::size_t i = 0; i < n; ++i) {
        long double s = sum[i];
        s = s + a0 * (static_cast<long double>(hi[0][i]) + static_cast<long double>(lo[0][i]));
        s = s + a1 * (static_cast<long double>(hi[1][i]) + static_cast<long double>(lo[1][i]));
        s = s + a2 * (static_cast<long double>(hi[2][i]) + static_cast<long double>(lo[2][i]));
        s = s + a3 * (static_cast<long double>(hi[3][i]) + static_cast<long double>(lo[3][i]));
        sum[i] = s;
    }
}

// Adds the tones, in order, to entries begin .. end - 1. The one place where
// a sample of a tone is computed, whichever thread asks for it. The entries
// are taken in blocks, so that the sines of one tone over a block are taken
// together; each entry still receives amplitude * sin(t * omega + phi) of
// every tone in order, with the argument formed in 80 bits as it stands.
// A block's sums are kept apart from the buffer until its last tone: two
// threads never write one cache line of the buffer over and over.
void sum_tones_into(long double* entry, std::size_t begin, std::size_t end, std::int32_t guard, const ToneRecord* tones,
                    std::size_t tone_count) {
    long double sum[block];
    for (std::size_t first = begin; first < end; first += block) {
        const std::size_t last = std::min(first + block, end);
        const std::size_t n = last - first;
        std::copy(entry + first, entry + last, sum);
        std::size_t c = 0;
        for (; c + 4 <= tone_count; c += 4) add_four_tones(tones + c, first, n, guard, sum);
        for (; c < tone_count; ++c) add_tone(tones[c], first, n, guard, sum);
        std::copy(sum, sum + n, entry + first);
    }
}

}  // namespace

SampleBuffer allocate_sample_buffer(std::int32_t buffer_length, std::int32_t guard) {
    SampleBuffer buffer;
    buffer.guard = guard;
    std::int32_t entries = buffer_length + 2 * guard + 1;
    try {
        buffer.entries.assign(static_cast<std::size_t>(entries), 0.0L);
    } catch (const std::bad_alloc&) {
        fatal_error(ErrorCode::table_memory_exhausted);
    }
    return buffer;
}

ToneRecord tone_of(std::int32_t cycle_count, std::int32_t cycle_length, long double amplitude, long double phase_deg,
                   bool amplitude_in_db) {
    ToneRecord tone;
    tone.amplitude = amplitude_in_db ? std::pow(10.0L, amplitude * db_to_exponent) : amplitude;
    tone.phi = phase_deg * radians_per_degree;
    tone.omega = (static_cast<long double>(cycle_count) / static_cast<long double>(cycle_length)) * two_pi;
    return tone;
}

void sum_tones(SampleBuffer& buffer, const ToneRecord* tones, std::size_t count, unsigned threads) {
    long double* entry = buffer.entries.data();
    const std::size_t n = buffer.entries.size();
    if (count == 0 || n == 0) return;
    // About 1 ms of sines for each thread at the least.
    constexpr std::size_t least_sines_per_thread = std::size_t{1} << 15;
    const unsigned workers =
        static_cast<unsigned>(std::min<std::size_t>(threads_for_work(threads, count * n, least_sines_per_thread), n));
    // Chunks that shrink towards the end, from 256 entries to 8 (in
    // multiples of 8, so that the sines go in full groups): the threads
    // finish close together, each chunk a share of what is left (the last
    // of 32 entries left 3 ms between the first thread to finish and the
    // last on W2, of 8 entries 1.3 ms).
    std::vector<std::size_t> starts;
    for (std::size_t begin = 0; begin < n;) {
        starts.push_back(begin);
        const std::size_t share = (n - begin) / (std::size_t{2} * workers) / 8 * 8;
        begin += std::clamp<std::size_t>(share, 8, block);
    }
    starts.push_back(n);
    ChunkCounter counter(starts.size() - 1);
    run_workers(workers, [&](unsigned) {
        std::size_t c;
        while (counter.next(&c))
            sum_tones_into(entry, starts[c], std::min(starts[c + 1], n), buffer.guard, tones, count);
    });
}

ToneSummer::ToneSummer(SampleBuffer& buffer, std::int64_t expected_tones, unsigned threads)
    : buffer_(buffer), threads_(threads) {
    const auto expected = static_cast<std::size_t>(std::max<std::int64_t>(expected_tones, 1));
    capacity_ = std::min(expected, max_pending_tones);
    try {
        pending_.reserve(capacity_);
    } catch (const std::bad_alloc&) {
        // Without room for the list, each tone is summed as it comes: the
        // same buffer, on one pass per tone.
        capacity_ = 0;
    }
}

void ToneSummer::add(const ToneRecord& tone) {
    if (capacity_ == 0) {
        sum_tones(buffer_, &tone, 1, threads_);
        return;
    }
    if (pending_.size() == capacity_) finish();
    pending_.push_back(tone);
}

void ToneSummer::finish() {
    sum_tones(buffer_, pending_.data(), pending_.size(), threads_);
    pending_.clear();
}

}  // namespace multitone
