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

std::vector<std::string> page_requests_of(const std::string& net_log) {
    std::vector<std::string> urls;
    const nlohmann::json log = nlohmann::json::parse(net_log, nullptr, false);
    if (!log.is_object() || !log.contains("constants") || !log.contains("events")) {
        return {"(the net log could not be read)"};
    }
    const nlohmann::json& types = log["constants"]["logEventTypes"];
    if (!types.contains("URL_REQUEST_START_JOB")) return {"(the net log names no request type)"};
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
    std::vector<std::string> args = {"--headless",
                                     "--disable-gpu",
                                     "--disable-quic",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--user-data-dir=" + profile,
                                     "--enable-logging=stderr",
                                     "--v=0",
                                     "--log-net-log=" + net_log,
                                     "--screenshot=" + load.screenshot,
                                     "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                                     "--dump-dom",
                                     "file://" + page};
    // Chromium's sandbox refuses to run as root.
    if (geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
    const RunOutput r = run_tool(chromium, args, folder);
    load.status = r.status;
    load.dom = r.out;
    std::istringstream lines(r.err);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(":CONSOLE") != std::string::npos) load.console.push_back(line);
    }
    if (!file_exists(net_log)) {
        load.error = "chromium wrote no net log: " + r.err.substr(0, 2000);
        return load;
    }
    load.page_requests = page_requests_of(read_file(net_log));
    return load;
}

std::string html_xpath(const std::string& html_file, const std::string& expression) {
    const RunOutput r = run_tool("/usr/bin/xmllint", {"--html", "--nowarning", "--xpath", expression, html_file}, "/");
    if (r.status != 0) return "error: " + r.err.substr(0, 500);
    // xmllint ends the value with a line feed of its own.
    std::string value = r.out;
    if (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
}

}  // namespace multitone::testing
