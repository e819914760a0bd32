// The bins list of `mtkit tones --bins` on the input as the list: it reads
// the list or refuses it with a ToneSetError naming a character of it, and
// what it reads is what a plain reading of the grammar gives (numbers and
// ranges between commas, blanks around them, bins from 1 to 2^31 - 1, at
// most max_recipe_tones bins in all).
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "design/tone_set.h"

using namespace multitone;

namespace {

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<std::int64_t> bin_number(std::string_view s) {
    s = trimmed(s);
    if (s.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = std::min<std::int64_t>(v * 10 + (c - '0'), std::int64_t{1} << 40);
    }
    if (v < 1 || v > INT32_MAX) return std::nullopt;
    return v;
}

// The ranges of the list, or nothing when it breaks the grammar.
std::optional<std::vector<std::pair<std::int64_t, std::int64_t>>> ranges_of(std::string_view text) {
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    for (;;) {
        const std::size_t comma = text.find(',');
        const std::string_view item = text.substr(0, comma);
        const std::size_t dash = item.find('-');
        const auto lo = bin_number(item.substr(0, dash));
        const auto hi = dash == std::string_view::npos ? lo : bin_number(item.substr(dash + 1));
        if (!lo || !hi || *hi < *lo) return std::nullopt;
        ranges.emplace_back(*lo, *hi);
        if (comma == std::string_view::npos) return ranges;
        text.remove_prefix(comma + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto ranges = ranges_of(text);
    std::int64_t total = 0;
    if (ranges) {
        for (const auto& [lo, hi] : *ranges) total += hi - lo + 1;
    }
    const bool readable = ranges && total <= static_cast<std::int64_t>(max_recipe_tones);
    try {
        const std::vector<std::int32_t> bins = parse_bin_list(text);
        if (!readable || bins.size() != static_cast<std::size_t>(total)) __builtin_trap();
        std::size_t at = 0;
        for (const auto& [lo, hi] : *ranges) {
            for (std::int64_t b = lo; b <= hi; ++b) {
                if (bins[at++] != b) __builtin_trap();
            }
        }
    } catch (const ToneSetError& e) {
        if (readable) __builtin_trap();
        // A character of the list, or one past its end, is named.
        const std::string message = e.what();
        const std::string prefix = "bins list, character ";
        if (message.rfind(prefix, 0) == 0) {
            const std::size_t position = std::stoul(message.substr(prefix.size()));
            if (position < 1 || position > size + 1) __builtin_trap();
        } else if (message != "the bins list is empty") {
            __builtin_trap();
        }
    }
    return 0;
}
