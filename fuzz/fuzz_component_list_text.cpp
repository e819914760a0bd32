// The component-list text parser that mtkit phases rewrites lists with, on
// the input as a list. Besides the sanitizers, it checks what a rewrite
// relies on: lines numbered in order behind the title, none longer than the
// generator reads (509 characters, 510 on a last line without a line end),
// and each number's span in order, inside its line, and reading back alone
// as the value the line gave.
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "input/component_list_text.h"
#include "input/scan.h"

using namespace multitone;

namespace {

void check(bool holds) {
    if (!holds) __builtin_trap();
}

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

void check_span(const std::string& text, const TextSpan& span, std::size_t after, double value) {
    check(after <= span.begin && span.begin <= span.end && span.end <= text.size());
    const std::string number = text.substr(span.begin, span.end - span.begin);
    double again = 0;
    check(scan_double(number.c_str(), &again));
    check(same(again, value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ComponentListText list;
    try {
        list = parse_component_list_text(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const ComponentListError& e) {
        check(e.location().unit == ErrorLocation::Unit::line && e.location().index >= 1);
        return 0;
    }
    check(list.title.find('\n') == std::string::npos);
    int expected_line = 2;
    for (const ComponentListLine& line : list.lines) {
        check(line.line == expected_line++);
        // 509 characters and the line end, or 510 on a last line without one.
        const std::size_t longest = &line == &list.lines.back() ? 510 : 509;
        check(line.text.size() <= longest && line.text.find('\n') == std::string::npos);
        check(line.fields >= 0 && line.fields <= 3);
        if (!line.is_component()) continue;
        check_span(line.text, line.frequency, 0, line.values.frequency_hz);
        check_span(line.text, line.amplitude, line.frequency.end, line.values.amplitude);
        if (line.fields == 3) check_span(line.text, line.phase, line.amplitude.end, line.values.phase_deg);
    }
    return 0;
}
