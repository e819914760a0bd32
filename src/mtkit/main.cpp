// mtkit: the companion of multitone for the rest of a measurement. Every
// verb lives in a file of its own and adds itself to the program here.
#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "mtkit/common.h"
#include "mtkit/option_checks.h"
#include "mtkit/production.h"

namespace {

int run(int argc, char** argv) {
    using namespace multitone::mtkit;
    CLI::App app{"mtkit: export, inspect, verify, plot, design, analyse and measure multitone test signals", "mtkit"};
    app.set_version_flag("--version", std::string("mtkit ") + MULTITONE_VERSION);
    app.require_subcommand(1);
    app.fallthrough(false);
    // One line per verb.
    add_export(app);
    add_info(app);
    add_tones(app);
    add_phases(app);
    add_plot(app);
    add_analyze(app);
    add_render(app);
    add_report(app);
    add_devices(app);
    add_measure(app);
    bool limits_failed = false;
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "mtkit: %s\nTry 'mtkit --help' or 'mtkit VERB --help'.\n",
                     option_error_text(e.what()).c_str());
        return status_usage;
    } catch (const LimitsFailed&) {
        // The verdict and the failed checks are in the summary already.
        limits_failed = true;
    } catch (const Failure& e) {
        std::fprintf(stderr, "mtkit: %s: %s\n", e.file().c_str(), e.what());
        return status_failed;
    } catch (const multitone::Error& e) {
        // A library error no verb could attribute to a file.
        std::fprintf(stderr, "mtkit: %s\n", e.what());
        return status_failed;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "mtkit: out of memory\n");
        return status_failed;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mtkit: %s\n", e.what());
        return status_failed;
    }
    // What a verb printed must have reached standard output.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "mtkit: standard output: %s\n", std::strerror(errno));
        return status_failed;
    }
    return limits_failed ? status_limits_failed : 0;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (...) {
        // Setting up the command line failed (out of memory, most likely).
        std::fputs("mtkit: cannot start\n", stderr);
        return multitone::mtkit::status_failed;
    }
}
