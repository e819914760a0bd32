// JSON as every verb writes it: keys in the order they are set, so that the
// same report always reads the same, and numbers and text that JSON can
// carry.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace multitone::mtkit {

using Json = nlohmann::ordered_json;

// A number, or null when it is not finite (JSON has no inf or nan).
inline Json json_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
inline Json json_number(long double value) { return json_number(static_cast<double>(value)); }

// Text as JSON can carry it, which is UTF-8 only: the characters of valid
// UTF-8 as they are, and each other byte (a file name or title in Latin-1,
// say) as the Latin-1 character of its value, U+0080 to U+00FF, so that
// Latin-1 text reads as itself ("\xB0" becomes "°").
std::string json_text(std::string_view bytes);

// The object as text, every string and key in it carried as json_text
// carries it; `indent` as nlohmann's dump takes it.
std::string json_dump(const Json& value, int indent = 2);

}  // namespace multitone::mtkit
