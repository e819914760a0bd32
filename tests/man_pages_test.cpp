// The manual pages render without a warning and name every option the
// programs have: mtkit's as each verb's --help lists them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "support/files.h"
#include "support/processes.h"

namespace {

// What `man -l` makes of a page, and its warnings.
struct Rendered {
    std::string text;
    std::string warnings;
};

Rendered render(const std::string& page) {
    multitone::testing::TempDir dir;
    const std::string command =
        "MANWIDTH=100 man --warnings -E UTF-8 -l '" + page + "' 2>'" + dir.file("warnings") + "'";
    Rendered r;
    if (std::FILE* p = popen(command.c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
        pclose(p);
    }
    r.warnings = multitone::testing::read_file(dir.file("warnings"));
    return r;
}

// The lines of a help text's section ("Options:", "Subcommands:"), up to
// the first empty line.
std::vector<std::string> help_section(const std::string& help, const std::string& heading) {
    std::vector<std::string> lines;
    std::size_t at = help.find("\n" + heading + "\n");
    if (at == std::string::npos) return lines;
    at += heading.size() + 2;
    while (at < help.size() && help[at] != '\n') {
        const std::size_t end = std::min(help.find('\n', at), help.size());
        lines.push_back(help.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// The options a verb's --help lists ("-o", "--output", ...), but --help.
std::vector<std::string> options_of(const std::string& help) {
    std::vector<std::string> options;
    for (const std::string& line : help_section(help, "Options:")) {
        std::size_t at = line.find_first_not_of(' ');
        if (at != 2 || line[at] != '-') continue;  // a continued description
        const std::string names = line.substr(at, line.find(' ', at) - at);
        for (std::size_t from = 0; from <= names.size();) {
            const std::size_t comma = std::min(names.find(',', from), names.size());
            const std::string name = names.substr(from, comma - from);
            if (name != "-h" && name != "--help") options.push_back(name);
            from = comma + 1;
        }
    }
    return options;
}

// The page's source with roff's escaped hyphens plain, cut into its
// subsections by ".SS": each verb has the one that begins with its name.
std::string verb_section(const std::string& roff, const std::string& verb) {
    std::string plain;
    for (std::size_t i = 0; i < roff.size(); ++i) {
        if (roff.compare(i, 2, "\\-") == 0) {
            plain += '-';
            ++i;
        } else {
            plain += roff[i];
        }
    }
    const std::size_t at = plain.find("\n.SS " + verb + " ");
    if (at == std::string::npos) return "";
    const std::size_t end = std::min(plain.find("\n.S", at + 1), plain.size());
    return plain.substr(at, end - at);
}

// Whether `text` holds `option` as a whole word (not the start of a longer option).
bool names_option(const std::string& text, const std::string& option) {
    for (std::size_t at = text.find(option); at != std::string::npos; at = text.find(option, at + 1)) {
        const std::size_t end = at + option.size();
        const bool starts = at == 0 || !(std::isalnum(static_cast<unsigned char>(text[at - 1])) || text[at - 1] == '-');
        const bool ends =
            end == text.size() || !(std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '-');
        if (starts && ends) return true;
    }
    return false;
}

}  // namespace

TEST(ManPages, RenderCleanly) {
    const std::string man = std::string(MULTITONE_SOURCE_DIR) + "/doc/man/";
    for (const char* page : {"multitone.1", "mtkit.1"}) {
        SCOPED_TRACE(page);
        const Rendered r = render(man + page);
        EXPECT_EQ(r.warnings, "");
        for (const char* heading : {"NAME", "SYNOPSIS", "EXIT STATUS"})
            EXPECT_NE(r.text.find(heading), std::string::npos);
    }
}

TEST(ManPages, TheGeneratorsPageNamesEveryOption) {
    const Rendered r = render(std::string(MULTITONE_SOURCE_DIR) + "/doc/man/multitone.1");
    for (const char* option : {"/L", "/S", "/T", "/R", "/O", "/F", "/M", "/A", "/W", "/C", "/P", "/X"}) {
        EXPECT_NE(r.text.find(option), std::string::npos) << option;
    }
}

// Every verb mtkit --help lists has its subsection in mtkit(1), and that
// subsection names every option the verb's --help lists.
TEST(ManPages, MtkitsPageNamesEveryVerbAndEveryOptionOfItsHelp) {
    const std::string roff = multitone::testing::read_file(std::string(MULTITONE_SOURCE_DIR) + "/doc/man/mtkit.1");
    multitone::testing::TempDir dir;
    const multitone::testing::RunOutput top = multitone::testing::run_mtkit({"--help"}, dir.path());
    ASSERT_EQ(top.status, 0);
    std::vector<std::string> verbs;
    for (const std::string& line : help_section(top.out, "Subcommands:")) {
        const std::size_t at = line.find_first_not_of(' ');
        if (at == 2) verbs.push_back(line.substr(at, line.find_first_of(" ,", at) - at));
    }
    ASSERT_GE(verbs.size(), 6u) << top.out;
    for (const std::string& verb : verbs) {
        SCOPED_TRACE(verb);
        const multitone::testing::RunOutput help = multitone::testing::run_mtkit({verb, "--help"}, dir.path());
        ASSERT_EQ(help.status, 0);
        const std::string section = verb_section(roff, verb);
        ASSERT_NE(section, "") << "no \".SS " << verb << " ...\" in mtkit.1";
        const std::vector<std::string> options = options_of(help.out);
        EXPECT_FALSE(options.empty());
        for (const std::string& option : options) EXPECT_TRUE(names_option(section, option)) << option;
    }
}
