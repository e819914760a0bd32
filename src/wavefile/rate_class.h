// The rate of a binary waveform file: the file keeps only a class of it,
// its rate code, one of seven. This is the one table of the classes, with
// what the writer, the readers and the verbs ask of it.
//
// Rates are in whole Hz. A class holds the rates in (lowest_hz,
// highest_hz]; code 14 has no lower bound and code 27 no upper one.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace multitone {

struct RateClass {
    std::int16_t code;
    std::int32_t lowest_hz;   // exclusive; INT32_MIN for code 14
    std::int32_t highest_hz;  // inclusive; INT32_MAX for code 27
    // The standard audio rates the class holds, lowest first.
    std::span<const std::int32_t> standard_rates_hz;
};

namespace rate_class_detail {
inline constexpr std::int32_t telephone[] = {8000};
inline constexpr std::int32_t wideband[] = {11025, 16000, 22050, 32000};
inline constexpr std::int32_t compact_disc[] = {44100};
inline constexpr std::int32_t studio[] = {48000};
inline constexpr std::int32_t high[] = {88200, 96000, 176400};
inline constexpr std::int32_t highest[] = {192000, 352800, 384000};
}  // namespace rate_class_detail

// In increasing order of rate, which is the order the writer tests them in.
inline constexpr std::array<RateClass, 7> rate_classes = {{
    {14, std::numeric_limits<std::int32_t>::min(), 1000, {}},
    {15, 1000, 8000, rate_class_detail::telephone},
    {23, 8000, 32000, rate_class_detail::wideband},
    {28, 32000, 44100, rate_class_detail::compact_disc},
    {24, 44100, 48000, rate_class_detail::studio},
    {34, 48000, 176400, rate_class_detail::high},
    {27, 176400, std::numeric_limits<std::int32_t>::max(), rate_class_detail::highest},
}};

// The code the writer stores for a rate.
std::int16_t rate_code(std::int32_t rate_hz);

// The class of a code, or nothing for a code that is none of the seven.
std::optional<RateClass> rate_class_of(std::int16_t code);

// Whether a rate (in Hz, possibly fractional) is a whole rate the class of
// `code` holds.
bool rate_in_class(double rate_hz, std::int16_t code);

// The rates a class holds, as words: "rates from 48001 to 176400 Hz",
// "rates up to 1000 Hz", "rates above 176400 Hz"; "no rate" for a code
// that is none of the seven.
std::string rates_held_text(std::int16_t code);

// What a class holds of the standard rates, as a clause to follow
// rates_held_text: "none of them a standard rate", "among them the standard
// rates 88200, 96000 and 176400 Hz", or "among them the standard rate
// 48000 Hz".
std::string standard_rates_clause(std::int16_t code);

// The rate of a waveform file, settled from what the file says and what
// the user gave (--rate).
struct WaveformRate {
    std::optional<std::int32_t> rate_hz;  // nothing when it cannot be settled
    // When the class's one standard rate was taken: a sentence that says so.
    std::string note;
    // When nothing was settled: why, and what to give.
    std::string unsettled;
};

// `stated_hz` is a text file's rate line (it settles the rate; `given_hz`
// must then agree), `code` a binary file's rate code. Without a statement,
// `given_hz` is taken when the class holds it; else the class's standard
// rate when it holds exactly one (8000, 44100 or 48000 Hz). Throws Error
// (invalid_argument) for a given rate that is not a whole number of Hz
// above 0, or that contradicts the file.
WaveformRate settle_waveform_rate(std::optional<std::int32_t> stated_hz, std::int16_t code,
                                  std::optional<double> given_hz);

// The whole rates the class of `code` holds at which every frequency of a
// listing lies on a bin of a period of `period_samples` (listed_bin's
// rule: a bin k is k * rate / period Hz), lowest first, at most `most` of
// them. A listing holds the frequencies exactly (to 9 digits) and the file
// its period, so the rate follows, f * period / bin being the same for
// every tone; a single tone, or tones whose bins share a factor, may fit
// several rates, which the caller tells apart by the file's spectrum.
// Nothing for no frequency, or one that is not positive and finite.
std::vector<std::int32_t> rates_placing_frequencies(std::span<const double> frequencies_hz, std::int64_t period_samples,
                                                    std::int16_t code, std::size_t most = 64);

}  // namespace multitone
