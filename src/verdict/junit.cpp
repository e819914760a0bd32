#include "verdict/junit.h"

#include <cmath>
#include <pugixml.hpp>
#include <sstream>

namespace multitone {

namespace {

// Each byte sequence that is not UTF-8 (or is a control character XML 1.0
// cannot hold) becomes U+FFFD.
std::string xml_safe(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
        bool valid = n > 0 && i + n <= text.size() && !(n == 2 && c < 0xC2);
        for (std::size_t j = 1; valid && j < n; ++j) valid = (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80;
        if (valid && n == 1 && c < 0x20 && c != '\t' && c != '\n' && c != '\r') valid = false;
        if (valid) {
            out.append(text, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            i += 1;
        }
    }
    return out;
}

}  // namespace

std::string junit_report(std::span<const Check> checks, const std::string& suite) {
    std::size_t failures = 0;
    for (const Check& c : checks) failures += c.pass ? 0 : 1;
    pugi::xml_document doc;
    pugi::xml_node all = doc.append_child("testsuites");
    all.append_attribute("name") = "mtkit limits";
    all.append_attribute("tests") = static_cast<unsigned long long>(checks.size());
    all.append_attribute("failures") = static_cast<unsigned long long>(failures);
    pugi::xml_node s = all.append_child("testsuite");
    s.append_attribute("name") = xml_safe(suite).c_str();
    s.append_attribute("tests") = static_cast<unsigned long long>(checks.size());
    s.append_attribute("failures") = static_cast<unsigned long long>(failures);
    s.append_attribute("errors") = 0;
    for (const Check& c : checks) {
        pugi::xml_node t = s.append_child("testcase");
        t.append_attribute("classname") = ("channel " + std::to_string(c.channel)).c_str();
        t.append_attribute("name") = c.name.c_str();
        const std::string said = check_text(c);
        if (!c.pass) {
            pugi::xml_node f = t.append_child("failure");
            f.append_attribute("message") = xml_safe(said).c_str();
            f.append_attribute("type") = "limit";
        } else {
            t.append_child("system-out").text() = xml_safe(said).c_str();
        }
    }
    std::ostringstream out;
    doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + out.str();
}

}  // namespace multitone
