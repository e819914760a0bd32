// mtkit report: results files of analyze or measure as one report page,
// a unit per column, for a person to read, print or send.
#include <CLI/CLI.hpp>
#include <memory>

#include "mtkit/common.h"
#include "mtkit/option_checks.h"
#include "mtkit/report_page.h"
#include "platform/paths.h"

namespace multitone::mtkit {

namespace {

// Reads results files, checks that each has the shape the page needs, and writes them as one HTML
// page. add_report binds the options and its callback starts run_report, which reads every file
// before it builds or writes anything, so one bad file stops the run with the old page untouched.
// The parsed documents stay in one vector, and the page builder is given pointers into it.
struct ReportOptions {
    std::vector<std::string> results;
    std::string output;
    std::string title;
};

// Gives back a document only if it parses and has the expected shape; either fault becomes a
// Failure that names the file.
Json read_results(const std::string& file) {
    Json j;
    try {
        j = Json::parse(read_whole_file(file));
    } catch (const Json::parse_error& e) {
        // nlohmann's message after its "[json.exception.parse_error.101] ".
        const std::string what = e.what();
        // The prefix ends at the first "] ", and adding 2 steps over it. A message without that
        // mark is shown whole.
        const std::size_t end = what.find("] ");
        throw Failure(file, "is not JSON: " + (end == std::string::npos ? what : what.substr(end + 2)));
    }
    if (const std::optional<std::string> fault = results_shape_fault(j)) {
        throw Failure(file, "is not a results file of mtkit analyze or measure: " + *fault);
    }
    return j;
}

void run_report(const ReportOptions& o) {
    refuse_output_on_inputs(o.output, o.results);
    std::vector<Json> documents;
    documents.reserve(o.results.size());
    for (const std::string& file : o.results) documents.push_back(read_results(file));
    std::vector<ReportedResult> shown;
    // Runs only after the last push_back: the pointers go into documents, and a vector that grew
    // afterwards could move its elements and leave them dangling.
    for (std::size_t i = 0; i < documents.size(); ++i) shown.push_back({o.results[i], &documents[i]});
    // The user's title wins; otherwise one result gives its file name and several give their
    // count, as in "Report of 3 units".
    const std::string title = !o.title.empty()        ? o.title
                              : o.results.size() == 1 ? "Report of " + o.results.front()
                                                      : "Report of " + std::to_string(o.results.size()) + " units";
    write_text_atomically(o.output, report_page(shown, title), "the report page");
}

}  // namespace

void add_report(CLI::App& app) {
    auto o = std::make_shared<ReportOptions>();
    CLI::App* sub = app.add_subcommand(
        "report", "Show results files of analyze or measure on one page: summary, verdict, checks, pictures, tones");
    sub->footer(
        "Writes one HTML file that needs nothing else: styles and pictures (SVG) are inside it, and it loads\n"
        "nothing, so it reads offline and by e-mail, and prints on A4. Per result, a column of the summary\n"
        "(recording or device, stimulus, rate, periods used and dropped, latency, clock offset, distortion,\n"
        "noise), the verdict and every check of --limits; the gain and phase of every unit overlaid, with the\n"
        "masks; the spectrum of distortion and noise per channel; and a table of the tones. A result made\n"
        "without --limits is shown as not judged. The status is 0 whatever the verdicts; analyze and measure\n"
        "give the verdict's.");
    sub->add_option("RESULT", o->results, "Results files (JSON) of mtkit analyze or measure, one unit each")
        ->required()
        ->type_name("RESULT.json");
    sub->add_option("-o,--output", o->output, "The page to write: FILE.html")
        ->required()
        ->type_name("FILE")
        ->check(extension_check("the report page", {".html", ".htm"}, ".html"));
    sub->add_option("--title", o->title, "The page's heading (default: the result's name, or the count of units)")
        ->type_name("TEXT");
    // The captured shared_ptr keeps alive the options that CLI11 fills during parsing.
    sub->callback([o]() { run_report(*o); });
}

}  // namespace multitone::mtkit
