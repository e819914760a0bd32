/*
 * Builds the CLI11 validators for mtkit's options and tidies the messages they lead to. A
 * validator gets the raw text of an option and returns an empty string to accept it, or the
 * complaint otherwise. The numeric ones begin their complaint with "must ", and option_error_text
 * searches for exactly that word behind the option's name, so the two have to change together.
 */
#include "mtkit/option_checks.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/number_text.h"
#include "platform/paths.h"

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
    // The range text is built once and held by value in the lambda, as the validator runs after
    // this function has returned.
    const std::string range = "from " + shortest_text(low) + " to " + with_unit(shortest_text(high), unit);
    return CLI::Validator(
        [low, high, range](std::string& text) {
            const std::optional<double> v = real_of(text);
            if (v && std::isfinite(*v) && *v >= low && *v <= high) return std::string();
            return "must be a number " + range + ", not \"" + text + "\"";
        },
        "");
}

CLI::Validator positive_real_to(double high, const std::string& unit) {
    const std::string range = "above 0, at most " + with_unit(shortest_text(high), unit);
    return CLI::Validator(
        [high, range](std::string& text) {
            const std::optional<double> v = real_of(text);
            if (v && std::isfinite(*v) && *v > 0 && *v <= high) return std::string();
            return "must be a number " + range + ", not \"" + text + "\"";
        },
        "");
}

CLI::Validator whole_from(long long low, long long high) {
    return CLI::Validator(
        [low, high](std::string& text) {
            long long v = 0;
            const bool whole = CLI::detail::lexical_cast(text, v);
            if (whole && v >= low && v <= high) return std::string();
            const std::string given = ", not " + text;
            // A whole number outside the range is told the one bound it breaks: 0 with a low of 1
            // gives "must be at least 1, not 0".
            if (whole && v < low) return "must be at least " + std::to_string(low) + given;
            if (whole) return "must be at most " + std::to_string(high) + given;
            return "must be a whole number from " + std::to_string(low) + " to " + std::to_string(high) + ", not \"" +
                   text + "\"";
        },
        "");
}

std::string option_error_text(const std::string& message) {
    // "--channel: must be at least 1" is cut at index 9 and loses the colon alone; the blank
    // behind it stays to part name and message.
    const std::size_t colon = message.find(": must ");
    if (colon == std::string::npos || message.compare(0, 1, "-") != 0) return message;
    return message.substr(0, colon) + message.substr(colon + 1);
}

CLI::Validator extension_check(const std::string& what, const std::vector<std::string>& extensions,
                               const std::string& said) {
    return CLI::Validator(
        [what, extensions, said](std::string& name) {
            const std::string e = extension_of(name);
            if (std::find(extensions.begin(), extensions.end(), e) != extensions.end()) return std::string();
            return what + " \"" + name + "\" must end in " + said;
        },
        "");
}

}  // namespace multitone::mtkit
