// JSON as every verb writes it: keys in the order they are set, so that the
// same report always reads the same, and numbers that JSON can carry.
#pragma once

#include <cmath>
#include <nlohmann/json.hpp>

namespace multitone::mtkit {

using Json = nlohmann::ordered_json;

// A number, or null when it is not finite (JSON has no inf or nan).
inline Json json_number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }
inline Json json_number(long double value) { return json_number(static_cast<double>(value)); }

}  // namespace multitone::mtkit
