/*
 * Maps rates in Hz to the rate codes of binary waveform files and back, by walking the
 * rate_classes table in its order; nothing here keeps state. The text helpers turn a class into
 * clauses, which settle_waveform_rate joins into its notes and refusals when it weighs a file's
 * statement against a given rate. rates_placing_frequencies works from the other side: it derives
 * candidate rates from a listing's tones and the period, and keeps those the class holds.
 */
#include "wavefile/rate_class.h"

#include <algorithm>
#include <cmath>

#include "analysis/listed_bin.h"
#include "base/library_error.h"

namespace multitone {

namespace {

// Puts " and " before the last rate and ", " before the earlier ones, so three rates read "88200,
// 96000 and 176400 Hz". An empty list would give a bare " Hz"; standard_rates_clause returns
// before that.
std::string hz_list(std::span<const std::int32_t> rates) {
    std::string text;
    for (std::size_t i = 0; i < rates.size(); ++i) {
        if (i > 0) text += i + 1 == rates.size() ? " and " : ", ";
        text += std::to_string(rates[i]);
    }
    return text + " Hz";
}

}  // namespace

// Compares upper bounds alone, so it depends on the table's increasing order: 8000 stops at code
// 15, 8001 goes on to code 23. Zero and negative rates fall to code 14.
std::int16_t rate_code(std::int32_t rate_hz) {
    for (const RateClass& c : rate_classes) {
        if (rate_hz <= c.highest_hz) return c.code;
    }
    return rate_classes.back().code;
}

std::optional<RateClass> rate_class_of(std::int16_t code) {
    for (const RateClass& c : rate_classes) {
        if (c.code == code) return c;
    }
    return std::nullopt;
}

// A NaN fails the floor comparison and infinity the upper bound. Code 14 reaches down to
// INT32_MIN, so a caller that needs a positive rate tests that first, as settle_waveform_rate
// does.
bool rate_in_class(double rate_hz, std::int16_t code) {
    const std::optional<RateClass> c = rate_class_of(code);
    return c && rate_hz == std::floor(rate_hz) && rate_hz > static_cast<double>(c->lowest_hz) &&
           rate_hz <= static_cast<double>(c->highest_hz);
}

std::string rates_held_text(std::int16_t code) {
    const std::optional<RateClass> c = rate_class_of(code);
    if (!c) return "no rate";
    if (c->lowest_hz == std::numeric_limits<std::int32_t>::min()) {
        return "rates up to " + std::to_string(c->highest_hz) + " Hz";
    }
    if (c->highest_hz == std::numeric_limits<std::int32_t>::max()) {
        return "rates above " + std::to_string(c->lowest_hz) + " Hz";
    }
    // The lower bound is exclusive, hence the + 1: code 34 reads "rates from 48001 to 176400 Hz".
    // The open-ended classes have returned above, so no limit value is printed as if it were a
    // rate.
    return "rates from " + std::to_string(c->lowest_hz + 1) + " to " + std::to_string(c->highest_hz) + " Hz";
}

std::string standard_rates_clause(std::int16_t code) {
    const std::optional<RateClass> c = rate_class_of(code);
    const std::span<const std::int32_t> standard = c ? c->standard_rates_hz : std::span<const std::int32_t>{};
    if (standard.empty()) return "none of them a standard rate";
    return std::string(standard.size() == 1 ? "among them the standard rate " : "among them the standard rates ") +
           hz_list(standard);
}

WaveformRate settle_waveform_rate(std::optional<std::int32_t> stated_hz, std::int16_t code,
                                  std::optional<double> given_hz) {
    // Written as !(x > 0) so that NaN is refused along with zero and negatives. The upper limit
    // also refuses infinity and keeps the cast to int32 below defined.
    if (given_hz && (!(*given_hz > 0) || *given_hz != std::floor(*given_hz) ||
                     *given_hz > std::numeric_limits<std::int32_t>::max())) {
        throw Error(ErrorKind::invalid_argument, "--rate must be a whole number of Hz above 0");
    }
    const std::optional<std::int32_t> given =
        given_hz ? std::optional<std::int32_t>(static_cast<std::int32_t>(*given_hz)) : std::nullopt;
    WaveformRate r;
    // A stated rate decides alone and `code` is not consulted. The disagreement test comes first,
    // so a stated 0 with a --rate throws, while without one it is returned as unsettled.
    if (stated_hz) {
        if (given && *given != *stated_hz) {
            throw Error(ErrorKind::invalid_argument, "the file states a rate of " + std::to_string(*stated_hz) +
                                                         " Hz, not the " + std::to_string(*given) + " Hz of --rate");
        }
        if (*stated_hz <= 0) {
            r.unsettled =
                "the file states a rate of " + std::to_string(*stated_hz) + " Hz, which no audio file can have";
        } else {
            r.rate_hz = stated_hz;
        }
        return r;
    }
    const std::optional<RateClass> c = rate_class_of(code);
    if (given) {
        // A code outside the table has no class to contradict, so the given rate is then taken as
        // it is.
        if (c && !rate_in_class(*given, code)) {
            throw Error(ErrorKind::invalid_argument, "--rate " + std::to_string(*given) +
                                                         " contradicts the file's rate code " + std::to_string(code) +
                                                         ", which holds " + rates_held_text(code));
        }
        r.rate_hz = given;
        return r;
    }
    const std::span<const std::int32_t> standard = c ? c->standard_rates_hz : std::span<const std::int32_t>{};
    if (standard.size() == 1) {
        r.rate_hz = standard.front();
        r.note = "the rate code " + std::to_string(code) + " holds " + rates_held_text(code) +
                 "; taking the standard rate " + std::to_string(standard.front()) + " Hz (give --rate for another)";
        return r;
    }
    r.unsettled = "a binary waveform file keeps only a rate class: its rate code " + std::to_string(code) + " holds " +
                  rates_held_text(code) + ", " + standard_rates_clause(code) + "; give the rate with --rate";
    return r;
}

// Each candidate bin b for the lowest tone fixes a rate, f * period / b, which the other tones
// must then fit. For tones of 1000 and 1500 Hz, a period of 480 and code 24, span is 480000 and b
// can only be 10; that gives 48000 Hz, where 1500 Hz falls on bin 15, so 48000 is returned.
std::vector<std::int32_t> rates_placing_frequencies(std::span<const double> frequencies_hz, std::int64_t period_samples,
                                                    std::int16_t code, std::size_t most) {
    std::vector<std::int32_t> rates;
    const std::optional<RateClass> c = rate_class_of(code);
    if (!c || frequencies_hz.empty() || period_samples < 2) return rates;
    double lowest = std::numeric_limits<double>::infinity();
    for (double f : frequencies_hz) {
        if (!(f > 0) || !std::isfinite(f)) return rates;
        lowest = std::min(lowest, f);
    }
    // Code 14's negative bound becomes 0, which also marks that there is no lowest rate to divide
    // by; half the period then limits the bins.
    const double low = std::max(0.0, static_cast<double>(c->lowest_hz));  // exclusive
    const auto high = static_cast<double>(c->highest_hz);
    const double span = lowest * static_cast<double>(period_samples);  // = bin * rate
    // The lowest tone's bin, from the class's highest rate down to its
    // lowest, and below half the period.
    const double first = std::max(1.0, std::ceil(span / high));
    const double last =
        std::min(std::floor(static_cast<double>(period_samples) / 2), low > 0 ? std::floor(span / low) : 1e300);
    // Rising bins mean falling rates, so when `most` cuts the search short, the highest rates are
    // the ones kept.
    for (double b = first; b <= last && rates.size() < most; ++b) {
        const double rate = std::nearbyint(span / b);
        // Tested after rounding, and with the lower bound exclusive: a quotient of exactly 44100
        // is no candidate for code 24.
        if (!(rate > low && rate <= high)) continue;
        // The rate is whole: within the listing's 9 digits of f * L / b.
        if (!(std::abs(span / b - rate) <= 2e-8 * rate)) continue;
        bool every = true;
        for (double f : frequencies_hz) {
            const std::optional<std::int64_t> k = listed_bin(f, period_samples, rate);
            // Bin 0 and the bin at exactly half the period are both refused, though the loop's own
            // limit lets b reach the half.
            every = every && k && *k >= 1 && 2 * *k < period_samples;
        }
        if (every) rates.push_back(static_cast<std::int32_t>(rate));
    }
    // The search found them from the highest down; callers are promised lowest first.
    std::sort(rates.begin(), rates.end());
    return rates;
}

}  // namespace multitone
