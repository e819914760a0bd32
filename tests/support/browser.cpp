/*
 * Loads an HTML page in headless Chromium for tests and measures what comes out. load_page runs
 * the browser once under a time limit and gathers everything from that run: the DOM from standard
 * output, console lines from standard error, and the requests from the net log. The screenshot and
 * the PDF of the same run can then go to png_size and pdf_page_sizes, which read the bytes
 * directly, while html_xpath puts its question to xmllint. Failures come back as text or as empty
 * results, not as failed expectations, so the caller has to look.
 */
#include "support/browser.h"

#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/files.h"
#include "support/processes.h"

namespace multitone::testing {

namespace {

std::string on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const std::string candidate = folder + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// The URLs of the net log's requests made for the page (see PageLoad).
std::vector<std::string> page_requests_of(const std::string& net_log) {
    std::vector<std::string> urls;
    // With exceptions switched off, malformed JSON gives a discarded value, which the is_object
    // test below turns away.
    const nlohmann::json log = nlohmann::json::parse(net_log, nullptr, false);
    if (!log.is_object() || !log.contains("constants") || !log.contains("events")) {
        // Returned in place of a URL on purpose of being seen: load_page lists it among the
        // leaving requests, so an unreadable log cannot look like a page without requests.
        return {"(the net log could not be read)"};
    }
    const nlohmann::json& types = log["constants"]["logEventTypes"];
    if (!types.contains("URL_REQUEST_START_JOB")) return {"(the net log names no request type)"};
    // The log numbers its event types and carries the table of names itself, so the number is
    // looked up on each run.
    const int start_job = types["URL_REQUEST_START_JOB"];
    for (const nlohmann::json& e : log["events"]) {
        if (!e.contains("type") || e["type"] != start_job || !e.contains("params")) continue;
        const nlohmann::json& p = e["params"];
        const std::string key = p.value("network_isolation_key", "");
        if (key.rfind("file://", 0) == 0) urls.push_back(p.value("url", "(no url)"));
    }
    return urls;
}

}  // namespace

PageLoad load_page(const std::string& page, const std::string& folder, int width, int height) {
    PageLoad load;
    const std::string chromium = on_path("chromium");
    if (chromium.empty()) {
        load.error = "chromium is not on PATH (Debian: apt-get install chromium; .ci/install-deps installs it)";
        return load;
    }
    const std::string profile = folder + "/profile";
    const std::string net_log = folder + "/net-log.json";
    load.screenshot = folder + "/screenshot.png";
    load.pdf = folder + "/print.pdf";
    const std::string url = "file://" + page;
    // The first three are for timeout: end the browser after 60 s, and kill it 5 s later if it is
    // still there.
    std::vector<std::string> args = {
        "-k", "5", "60", chromium, "--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
        "--disable-component-update", "--disable-sync", "--disable-extensions", "--no-default-browser-check",
        // Chromium asks Google for updates and accounts whatever the flags above
        // say; the page's own requests are still logged, and fail here.
        "--proxy-server=http://127.0.0.1:9", "--proxy-bypass-list=<-loopback>", "--user-data-dir=" + profile,
        "--enable-logging=stderr", "--v=0", "--log-net-log=" + net_log, "--screenshot=" + load.screenshot,
        "--print-to-pdf=" + load.pdf, "--no-pdf-header-footer",
        "--window-size=" + std::to_string(width) + "," + std::to_string(height), "--dump-dom", url};
    // Chromium's sandbox refuses to run as root.
    if (geteuid() == 0) args.insert(args.begin() + 4, "--no-sandbox");
    // timeout signals its whole process group, Chromium's helpers with it.
    const RunOutput r = run_tool("/usr/bin/timeout", args, folder);
    load.status = r.status;
    // 124 is timeout's own status when the time ran out, and 137 is 128 + 9, for a run that had to
    // be killed. Other failures only show in load.status.
    if (r.status == 124 || r.status == 137) {
        load.error = "chromium did not finish within 60 s";
        return load;
    }
    load.dom = r.out;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(":CONSOLE") != std::string::npos) load.console.push_back(line);
    }
    if (!file_exists(net_log)) {
        load.error = "chromium wrote no net log: " + r.err.substr(0, 2000);
        return load;
    }
    for (const std::string& request : page_requests_of(read_file(net_log))) {
        // The page itself and data: URLs are not counted, but another local file is, such as a
        // style sheet beside the page.
        if (request != url && request.rfind("data:", 0) != 0) load.leaving_requests.push_back(request);
    }
    return load;
}

std::string html_xpath(const std::string& html_file, const std::string& expression) {
    const RunOutput r = run_tool("/usr/bin/xmllint", {"--html", "--nowarning", "--xpath", expression, html_file}, "/");
    if (r.status != 0) return "error: " + r.err.substr(0, 500);
    // xmllint ends the value with a line feed of its own.
    std::string value = r.out;
    // Takes off one line feed only, so those that belong to the value stay.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

ImageSize png_size(const std::string& path) {
    const std::string bytes = read_file(path);
    // The 24 bytes are the signature (8), the chunk length (4), "IHDR" (4), then width at 16 and
    // height at 20.
    if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0) {
        return {};
    }
    const auto be32 = [&](std::size_t at) {
        unsigned v = 0;
        // Most significant byte first: 00 00 05 00 is 1280. Without the cast, a byte from 0x80 up
        // could be negative and fill the upper bits.
        for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(bytes[at + i]);
        return v;
    };
    return {be32(16), be32(20)};
}

std::vector<std::pair<double, double>> pdf_page_sizes(const std::string& path) {
    // Chromium writes each page object uncompressed, its box as
    // "/MediaBox [0 0 W H]".
    std::vector<std::pair<double, double>> sizes;
    const std::string pdf = read_file(path);
    const std::string key = "/MediaBox [";
    for (std::size_t at = pdf.find(key); at != std::string::npos; at = pdf.find(key, at + 1)) {
        std::istringstream box(pdf.substr(at + key.size(), 80));
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        // "[0 0 612 792]" gives 612 by 792. A box that does not start with four numbers is passed
        // over, so the list can be shorter than the number of matches.
        if (box >> x0 >> y0 >> x1 >> y1) sizes.emplace_back(x1 - x0, y1 - y0);
    }
    return sizes;
}

}  // namespace multitone::testing
