// Sums of two values held exactly as a value and its rest, for any lane
// type V with + and - (a double, or a vector of doubles). Private to
// src/numeric.
//
// Internal linkage: the translation units that include this are compiled
// for different instruction sets, and none may pick up another's copy.
#pragma once

namespace multitone {
namespace {

template <class V>
struct DoubleWord {
    V hi, lo;
};

// hi + lo = a + b exactly, whatever their magnitudes.
template <class V>
inline DoubleWord<V> two_sum(V a, V b) {
    const V s = a + b;
    const V bb = s - a;
    const V err = (a - (s - bb)) + (b - bb);
    return {s, err};
}

// hi + lo = a + b exactly, given |a| >= |b| or a = 0.
template <class V>
inline DoubleWord<V> fast_two_sum(V a, V b) {
    const V s = a + b;
    return {s, b - (s - a)};
}

}  // namespace
}  // namespace multitone
