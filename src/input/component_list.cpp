#include "input/component_list.h"

#include "input/line_reader.h"

namespace multitone {

namespace {

// The values of a component line, true when it is one (two or three
// numbers); a missing phase is 0.
bool parse_component(const LineReader& reader, ComponentLine* line) {
    *line = ComponentLine{};
    int fields = scan_component_line(reader.text(), line);
    return fields == 2 || fields == 3;
}

}  // namespace

void read_component_list(LineReader& reader, std::int64_t* component_count,
                         const std::function<void(const ComponentLine&)>& place) {
    ComponentLine line;
    *component_count = 0;
    while (reader.read_line() != 0) {
        if (parse_component(reader, &line)) ++*component_count;
    }
    reader.rewind_input();
    if (reader.read_line() == 0) return;
    while (reader.read_line() != 0) {
        if (parse_component(reader, &line)) place(line);
    }
}

}  // namespace multitone
