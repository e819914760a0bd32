// A component list read whole by the generator's own rules, for a program
// that rewrites it: every line as the generator's reader sees it, and for
// each component line its three numbers with where their text lies, so that
// a field can be replaced and the others kept as written.
//
// The rules are those of a run: DOS text (CR LF reads as LF, a byte 26 ends
// the input), a NUL byte cuts its line, a line of 510 characters and its
// line feed or longer is refused (509 and a line feed are read), the first line is the title (a title that
// holds "dB" makes the amplitudes dB re 1 V), and a later line is a
// component when "%lf, %lf, %lf" reads two or three numbers from it (a
// missing phase is 0).
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/library_error.h"
#include "input/scan.h"

namespace multitone {

// A component list that cannot be read, located at its line.
class ComponentListError : public Error {
public:
    ComponentListError(ErrorLocation where, const std::string& what) : Error(ErrorKind::invalid_data, what, where) {}
};

// Where a number's text lies in its line: [begin, end).
struct TextSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

struct ComponentListLine {
    int line = 0;      // 2 for the first line behind the title
    std::string text;  // as read, without its line feed
    int fields = 0;    // numbers read: 2 or 3 for a component, else 0 or 1
    ComponentLine values;
    TextSpan frequency, amplitude, phase;  // of the fields read

    bool is_component() const { return fields >= 2; }
};

struct ComponentListText {
    std::string title;  // without its line feed
    bool amplitude_in_db = false;
    std::vector<ComponentListLine> lines;  // every line behind the title, in order
    std::size_t component_count() const;
};

// Throws ComponentListError naming the line that is too long.
ComponentListText parse_component_list_text(std::string_view bytes);

}  // namespace multitone
