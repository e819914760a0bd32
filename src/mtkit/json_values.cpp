/*
 * Converts a copy of a JSON value depth first, rewriting each string and object key through
 * utf8_text, then dumps the copy; the caller's value stays unchanged.
 */
#include "mtkit/json_values.h"

#include <utility>

#include "base/utf8_text.h"

namespace multitone::mtkit {

namespace {

void carry(Json& value) {
    if (value.is_string()) {
        value = json_text(value.get_ref<const std::string&>());
    } else if (value.is_array()) {
        for (Json& element : value) carry(element);
    } else if (value.is_object()) {
        // The object is rebuilt because its keys cannot be changed in place; if two keys become
        // equal, the later value stays.
        Json carried = Json::object();
        for (auto& [key, element] : value.items()) {
            Json copy = std::move(element);
            carry(copy);
            carried[json_text(key)] = std::move(copy);
        }
        value = std::move(carried);
    }
}

}  // namespace

std::string json_text(std::string_view bytes) { return utf8_text(bytes, false); }

std::string json_dump(const Json& value, int indent) {
    Json carried = value;
    carry(carried);
    return carried.dump(indent);
}

}  // namespace multitone::mtkit
