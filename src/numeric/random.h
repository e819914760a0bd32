// A portable pseudo-random generator: the same numbers from the same seed
// with every compiler and standard library, which the standard's
// distributions do not promise.
//
// The generator is xoshiro256** (Blackman and Vigna, 2018) with its 256-bit
// state filled by four successive outputs of splitmix64 from the seed, as
// its authors recommend. Every operation is on unsigned 64-bit integers, and
// uniform() turns the top 53 bits into a double exactly, so the doubles too
// are the same everywhere. Not for cryptography. A Random is a value: copy
// it to replay a stream; one object must not be used by two threads at once.
#pragma once

#include <cstdint>

namespace multitone {

class Random {
public:
    // Any seed, 0 included.
    explicit Random(std::uint64_t seed) {
        for (std::uint64_t& word : state_) {
            seed += 0x9e3779b97f4a7c15ULL;
            std::uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
            z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
            word = z ^ (z >> 31);
        }
    }

    // The next 64 random bits.
    std::uint64_t next() {
        const std::uint64_t result = rotl(state_[1] * 5, 7) * 9;
        const std::uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = rotl(state_[3], 45);
        return result;
    }

    // Uniform in [0, 1) on the multiples of 2^-53: (next() >> 11) * 2^-53.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

    // Triangular on (-1, 1), the sum of two uniform() less one, as
    // (uniform() - 0.5) + (uniform() - 0.5): every step is exact in double
    // arithmetic, so the value does not depend on how it is compiled.
    double triangular() {
        const double first = uniform() - 0.5;
        return first + (uniform() - 0.5);
    }

private:
    static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
    std::uint64_t state_[4];
};

}  // namespace multitone
