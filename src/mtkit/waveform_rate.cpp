/*
 * Settles a waveform's rate from the first source that can: the file's stated rate, then the
 * requested one, then the file's rate class. A requested rate never overrides the file; it must
 * equal the stated rate or lie in the class. The class test serves both to check a request and to
 * pick out standard rates, and the class description goes into the messages. No state is kept
 * between calls.
 */
#include "mtkit/waveform_rate.h"

#include <charconv>
#include <climits>
#include <cmath>
#include <vector>

#include "mtkit/common.h"

namespace multitone::mtkit {

namespace {

constexpr double standard_rates_hz[] = {8000.0, 44100.0, 48000.0};

}  // namespace

std::string format_shortest(double value) {
    // The shortest form of a double takes at most 24 characters, so 64 leave ample room.
    char text[64];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    if (error != std::errc()) return "?";
    return std::string(text, end);
}

std::string describe_rate_class(std::int16_t code) {
    const std::optional<RateClass> c = rate_class_of(code);
    if (!c) return "rate code " + std::to_string(code);
    std::string range;
    // The extreme int32 values mark a class that is open at that end, so they are not printed as
    // bounds.
    if (c->lowest_hz == INT32_MIN) {
        range = "up to " + std::to_string(c->highest_hz) + " Hz";
    } else if (c->highest_hz == INT32_MAX) {
        range = "above " + std::to_string(c->lowest_hz) + " Hz";
    } else {
        range = "above " + std::to_string(c->lowest_hz) + " Hz, up to " + std::to_string(c->highest_hz) + " Hz";
    }
    return "rate code " + std::to_string(code) + " (" + range + ")";
}

bool rate_in_class(double rate_hz, std::int16_t code) {
    const std::optional<RateClass> c = rate_class_of(code);
    // Written as a negation so that a rate that is not a number is refused too.
    if (!c || !(rate_hz > 0.0)) return false;
    // The lower bound is outside the class and the upper one inside. Above 48000 Hz, 48000.4
    // rounds to 48000 and is out, while 48000.6 rounds to 48001 and is in.
    const double whole = std::nearbyint(rate_hz);
    return whole > static_cast<double>(c->lowest_hz) && whole <= static_cast<double>(c->highest_hz);
}

WaveformRate rate_of_waveform(const WaveformData& waveform, std::optional<double> requested_hz, const std::string& path) {
    WaveformRate r;
    if (waveform.rate_hz) {
        const auto stated = static_cast<double>(*waveform.rate_hz);
        if (requested_hz && *requested_hz != stated) {
            throw Failure(path, "--rate " + format_shortest(*requested_hz) + " Hz contradicts the file's rate, " +
                                    format_shortest(stated) + " Hz");
        }
        r.rate_hz = stated;
        r.how = format_shortest(stated) + " Hz, as the file states";
        return r;
    }
    const std::string cls = describe_rate_class(waveform.rate_code);
    if (requested_hz) {
        if (!rate_in_class(*requested_hz, waveform.rate_code)) {
            throw Failure(path, "--rate " + format_shortest(*requested_hz) + " Hz contradicts the file's " + cls);
        }
        r.rate_hz = *requested_hz;
        r.how = format_shortest(*requested_hz) + " Hz, as --rate gives";
        return r;
    }
    std::vector<double> held;
    for (double s : standard_rates_hz) {
        if (rate_in_class(s, waveform.rate_code)) held.push_back(s);
    }
    // Two standard rates in one class are as undecided as none, so both cases leave the rate
    // empty.
    if (held.size() == 1) {
        r.rate_hz = held[0];
        r.how = format_shortest(held[0]) + " Hz, the one standard rate of the file's " + cls;
        return r;
    }
    r.how = "the file's " + cls + " holds no single standard rate, so its rate is unknown (give it with --rate)";
    return r;
}

}  // namespace multitone::mtkit
