#include "mtkit/option_checks.h"

#include <cmath>
#include <optional>

#include "base/number_text.h"

namespace multitone::mtkit {

namespace {

// The value as CLI11 will convert it, or nothing when it is not a number.
std::optional<double> real_of(const std::string& text) {
    double value = 0;
    if (!CLI::detail::lexical_cast(text, value)) return std::nullopt;
    return value;
}

std::string with_unit(const std::string& text, const std::string& unit) {
    return unit.empty() ? text : text + " " + unit;
}

}  // namespace

CLI::Validator real_from(double low, double high, const std::string& unit) {
    const std::string range = "from " + shortest_text(low) + " to " + with_unit(shortest_text(high), unit);
    return CLI::Validator(
        [low, high, range](std::string& text) {
            const std::optional<double> v = real_of(text);
            if (v && std::isfinite(*v) && *v >= low && *v <= high) return std::string();
            return "\"" + text + "\" must be a number " + range;
        },
        "");
}

CLI::Validator positive_real_to(double high, const std::string& unit) {
    const std::string range = "above 0, at most " + with_unit(shortest_text(high), unit);
    return CLI::Validator(
        [high, range](std::string& text) {
            const std::optional<double> v = real_of(text);
            if (v && std::isfinite(*v) && *v > 0 && *v <= high) return std::string();
            return "\"" + text + "\" must be a number " + range;
        },
        "");
}

}  // namespace multitone::mtkit
