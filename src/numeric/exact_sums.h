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

// hi + lo = a + b exactly, whatever their magnitudes. The forms with
// references are for lane types that hold several vectors: a pair of them
// returned by value was copied through memory (five times slower).
template <class V>
inline void two_sum(const V& a, const V& b, V& hi, V& lo) {
    const V s = a + b;
    const V bb = s - a;
    const V err = (a - (s - bb)) + (b - bb);
    hi = s;
    lo = err;
}
template <class V>
inline DoubleWord<V> two_sum(V a, V b) {
    DoubleWord<V> r;
    two_sum(a, b, r.hi, r.lo);
    return r;
}

// hi + lo = a + b exactly, given |a| >= |b| or a = 0.
template <class V>
inline void fast_two_sum(const V& a, const V& b, V& hi, V& lo) {
    const V s = a + b;
    const V err = b - (s - a);
    hi = s;
    lo = err;
}
template <class V>
inline DoubleWord<V> fast_two_sum(V a, V b) {
    DoubleWord<V> r;
    fast_two_sum(a, b, r.hi, r.lo);
    return r;
}

}  // namespace
}  // namespace multitone
