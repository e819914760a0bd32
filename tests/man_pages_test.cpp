// The manual pages render without a warning and name every option the
// programs have.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "support/files.h"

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

}  // namespace

TEST(ManPages, RenderCleanlyAndNameEveryOption) {
    const std::string man = std::string(MULTITONE_SOURCE_DIR) + "/doc/man/";
    const struct {
        const char* page;
        std::vector<std::string> words;
    } pages[] = {
        {"multitone.1",
         {"NAME", "SYNOPSIS", "EXIT STATUS", "/L", "/S", "/T", "/R", "/O", "/F", "/M", "/A", "/W", "/C", "/P", "/X"}},
        {"mtkit.1",
         {"NAME",
          "SYNOPSIS",
          "EXIT STATUS",
          "export",
          "info",
          "--format",
          "--dither",
          "--repeat",
          "--seconds",
          "--loop",
          "--force",
          "--listing",
          "--json",
          "--tolerance-db",
          "tones",
          "--fractional-octave",
          "--log-spaced",
          "--linear",
          "--bins",
          "--odd-bins",
          "--avoid-products",
          "--on-collision",
          "--level",
          "--slope",
          "--total-rms",
          "--linear-amplitudes",
          "phases",
          "--method",
          "--seed",
          "--starts",
          "--time-limit",
          "--target-crest",
          "--threads",
          "plot",
          "analyze",
          "--stimulus",
          "--length",
          "--absolute-level",
          "--channel",
          "--all-channels",
          "--settle",
          "--periods",
          "--order",
          "--products",
          "--plot",
          "devices",
          "measure",
          "--host-api",
          "--device",
          "--input-device",
          "--output-channels",
          "--input-channels",
          "--attenuate",
          "--record",
          "--record-format",
          "--connect-output",
          "--connect-input",
          "--rate"}},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.page);
        const Rendered r = render(man + p.page);
        EXPECT_EQ(r.warnings, "");
        for (const std::string& word : p.words) EXPECT_NE(r.text.find(word), std::string::npos) << word;
    }
}
