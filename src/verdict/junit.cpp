/*
 * Builds the report as a pugixml tree and then prints it to a string. The totals are counted in a
 * first pass over the checks, and a second pass adds the test cases in the order of the checks,
 * worded by check_text.
 */
#include "verdict/junit.h"

#include <cmath>
#include <pugixml.hpp>
#include <sstream>

#include "base/utf8_text.h"

namespace multitone {

namespace {

// What XML 1.0 can hold: UTF-8, and no control character but tab and line
// feed.
std::string xml_safe(const std::string& text) { return utf8_text(text, true); }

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
    // pugixml copies the characters it is given, so the temporary string may end with the
    // statement.
    s.append_attribute("name") = xml_safe(suite).c_str();
    s.append_attribute("tests") = static_cast<unsigned long long>(checks.size());
    s.append_attribute("failures") = static_cast<unsigned long long>(failures);
    s.append_attribute("errors") = 0;
    for (const Check& c : checks) {
        pugi::xml_node t = s.append_child("testcase");
        t.append_attribute("classname") = ("channel " + std::to_string(c.channel)).c_str();
        t.append_attribute("name") = c.name.c_str();
        const std::string said = check_text(c);
        // The same sentence goes to either place: a failed check carries it as the failure's
        // message, a passed one as plain output.
        if (!c.pass) {
            pugi::xml_node f = t.append_child("failure");
            f.append_attribute("message") = xml_safe(said).c_str();
            f.append_attribute("type") = "limit";
        } else {
            t.append_child("system-out").text() = xml_safe(said).c_str();
        }
    }
    std::ostringstream out;
    // The writer's own declaration is switched off because the return line puts one in front that
    // names the encoding; a document may hold only one.
    doc.save(out, "  ", pugi::format_default | pugi::format_no_declaration, pugi::encoding_utf8);
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n" + out.str();
}

}  // namespace multitone
