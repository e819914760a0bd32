#include "wavefile/file_kind.h"

#include <cctype>
#include <vector>

#include "input/scan.h"

namespace multitone {

namespace {

bool starts_with(std::string_view b, std::string_view s, std::size_t at = 0) {
    return b.size() >= at + s.size() && b.substr(at, s.size()) == s;
}

bool is_audio(std::string_view b) {
    if ((starts_with(b, "RIFF") || starts_with(b, "RIFX") || starts_with(b, "RF64") || starts_with(b, "BW64")) &&
        starts_with(b, "WAVE", 8)) {
        return true;
    }
    if (starts_with(b, "FORM") && (starts_with(b, "AIFF", 8) || starts_with(b, "AIFC", 8))) return true;
    // W64: the GUID of its riff chunk, then that of its wave chunk at 24.
    if (starts_with(b, "riff\x2e\x91\xcf\x11") && starts_with(b, "wave", 24)) return true;
    return starts_with(b, "fLaC") || starts_with(b, "OggS") || starts_with(b, "caff") || starts_with(b, ".snd");
}

// The first lines of a text (its line ends and a Ctrl-Z end dropped).
std::vector<std::string> first_lines(std::string_view b, std::size_t count) {
    std::vector<std::string> lines;
    std::string line;
    for (std::size_t i = 0; i < b.size() && lines.size() < count; ++i) {
        const char c = b[i];
        if (c == '\x1a') break;
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty() && lines.size() < count) lines.push_back(line);
    return lines;
}

std::string trimmed(const std::string& s) {
    const std::size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// One whole decimal integer, as a text waveform file's header lines hold.
bool is_header_number(const std::string& line) {
    const std::string t = trimmed(line);
    std::size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
    if (i >= t.size()) return false;
    for (; i < t.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(t[i]))) return false;
    }
    return true;
}

// The generator's listing line: three numbers right-aligned in 17 columns,
// joined by a comma and four blanks.
bool is_listing_line(const std::string& line) {
    if (line.size() != 17 * 3 + 2 * 5) return false;
    for (std::size_t field = 0; field < 3; ++field) {
        const std::string f = line.substr(field * 22, 17);
        if (trimmed(f).empty() || f.back() == ' ') return false;
        if (field < 2 && line.substr(field * 22 + 17, 5) != ",    ") return false;
    }
    return true;
}

}  // namespace

FileKind file_kind_of(std::string_view b) {
    if (b.empty()) return FileKind::empty;
    if (starts_with(b, std::string_view("\x05\x00", 2))) return FileKind::binary_waveform;
    if (is_audio(b)) return FileKind::audio;
    const std::vector<std::string> lines = first_lines(b.substr(0, 16384), 64);
    if (lines.size() >= 4 && is_header_number(lines[1]) && is_header_number(lines[2]) && is_header_number(lines[3])) {
        return FileKind::text_waveform;
    }
    // The generator's listing line is distinctive: one of them makes a
    // listing, so that a listing damaged in another line is read (and its
    // damage named) as a listing, not taken for a component list.
    bool listing = false, component = false;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        listing = listing || is_listing_line(lines[i]);
        ComponentLine values;
        component = component || scan_component_line(lines[i].c_str(), &values) >= 2;
    }
    if (listing) return FileKind::listing;
    if (component) return FileKind::component_list;
    // A title alone is a list without components yet; a "title" longer
    // than any line the generator reads, or holding a NUL, is no title.
    const bool title_alone = lines.size() == 1 && lines[0].size() <= 510 && lines[0].find('\0') == std::string::npos;
    return title_alone ? FileKind::component_list : FileKind::unknown;
}

std::string file_kind_name(FileKind kind) {
    switch (kind) {
        case FileKind::empty:
            return "an empty file";
        case FileKind::binary_waveform:
            return "a binary waveform file";
        case FileKind::text_waveform:
            return "a text waveform file (.waa)";
        case FileKind::component_list:
            return "a component list";
        case FileKind::listing:
            return "a listing (.daf)";
        case FileKind::audio:
            return "an audio file";
        case FileKind::unknown:
            break;
    }
    return "of no kind mtkit reads";
}

}  // namespace multitone
