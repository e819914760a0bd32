#include "input/component_list_text.h"

#include <algorithm>

#include "input/line_reader.h"
#include "platform/dos_file.h"

namespace multitone {

namespace {

const char* skip_space(const char* p) {
    while (is_scan_space(*p)) ++p;
    return p;
}

// The fields of a line exactly as scan_component_line reads them, with the
// span of each number's text.
void scan_fields(ComponentListLine& line) {
    const char* const start = line.text.c_str();
    line.fields = scan_component_line(start, &line.values);
    TextSpan* const spans[3] = {&line.frequency, &line.amplitude, &line.phase};
    const char* p = start;
    for (int i = 0; i < line.fields; ++i) {
        if (i > 0) p = skip_space(p + 1);  // past the comma that must follow
        const char* begin = skip_space(p);
        double value = 0;
        scan_double(p, &value, &p);
        *spans[i] = {static_cast<std::size_t>(begin - start), static_cast<std::size_t>(p - start)};
    }
}

std::string without_line_feed(const char* text) {
    std::string s(text);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

}  // namespace

std::size_t ComponentListText::component_count() const {
    std::size_t n = 0;
    for (const ComponentListLine& l : lines) {
        if (l.is_component()) ++n;
    }
    return n;
}

ComponentListText parse_component_list_text(std::string_view bytes) {
    ComponentListText list;
    // The generator's own reader, fed from memory, so that every rule of a
    // run holds here by construction.
    TextReader input(std::min(std::max<std::size_t>(bytes.size(), 1), TextReader::default_capacity));
    input.attach_bytes(bytes);
    LineReader reader = line_reader_on(input);
    int line = 1;  // the line being read
    auto next_line = [&] {
        const int length = reader.read_line_within_limit();
        if (length == LineReader::line_too_long) {
            throw ComponentListError(ErrorLocation::at_line(line),
                                     "the line is too long: a line holds at most 509 characters and its line feed");
        }
        return length != 0;
    };
    if (!next_line()) return list;
    list.title = without_line_feed(reader.text());
    list.amplitude_in_db = list.title.find("dB") != std::string::npos;
    for (++line; next_line(); ++line) {
        ComponentListLine l;
        l.line = line;
        l.text = without_line_feed(reader.text());
        scan_fields(l);
        list.lines.push_back(std::move(l));
    }
    return list;
}

}  // namespace multitone
