#include "app/driver.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/fatal.h"
#include "app/options.h"
#include "app/run_context.h"
#include "app/sequences.h"
#include "wavefile/wavefile.h"

namespace multitone {

namespace {

std::size_t base_name_start(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? 0 : slash + 1;
}

// Two names that refer to the same file: the same inode when the file
// exists, otherwise the same canonical directory and base name.
std::string canonical_name(const std::string& name) {
    std::size_t start = base_name_start(name);
    std::string dir = start == 0 ? "." : name.substr(0, start);
    char resolved[PATH_MAX];
    if (realpath(dir.c_str(), resolved) == nullptr) return name;
    return std::string(resolved) + "/" + name.substr(start);
}

bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    bool has_a = stat(a.c_str(), &sa) == 0;
    bool has_b = stat(b.c_str(), &sb) == 0;
    if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (has_a != has_b) return false;
    return canonical_name(a) == canonical_name(b);
}

// `role` names what the other file is to the run: "input" or "waveform".
[[noreturn]] void refuse_same_file(RunContext& ctx, const std::string& output, const char* role,
                                   const std::string& other) {
    std::fprintf(ctx.console_err, "\nOutput file \"%s\" is the same file as the %s file \"%s\".",
                 output.c_str(), role, other.c_str());
    fatal_error(cannot_open_output);
}

void derive_names(RunContext& ctx, int argc, char** argv) {
    const int type = ctx.settings.conversion_type;
    const char* input_ext = type == 3 ? ".waa" : ".dat";
    const char* wave_ext = type == 2 ? ".waa" : ".wav";
    const char* listing_ext = ".daf";
    if (argc == 2) {
        ctx.input_name = derive_file_name(argv[1], input_ext, false);
        ctx.waveform_name = derive_file_name(argv[1], wave_ext, true);
        ctx.listing_name = derive_file_name(argv[1], listing_ext, true);
    } else if (argc == 3) {
        ctx.input_name = derive_file_name(argv[1], input_ext, false);
        ctx.waveform_name = derive_file_name(argv[2], wave_ext, false);
        ctx.listing_name = derive_file_name(argv[2], listing_ext, true);
    } else if (argc == 4) {
        ctx.input_name = derive_file_name(argv[1], input_ext, false);
        ctx.waveform_name = derive_file_name(argv[2], wave_ext, false);
        ctx.listing_name = derive_file_name(argv[3], listing_ext, false);
    } else {
        print_usage(ctx);
    }
}

void open_files(RunContext& ctx) {
    const RunSettings& s = ctx.settings;
    const bool creates_waveform = s.waveform_output || s.conversion_type == 3;
    const bool creates_listing = s.conversion_type != 3;
    if (!ctx.input_file.open(ctx.input_name)) fatal_error(cannot_open_input);
    // No output may replace the input or the other output: creating it
    // would empty a file the run still needs.
    if (creates_waveform && same_file(ctx.waveform_name, ctx.input_name)) {
        refuse_same_file(ctx, ctx.waveform_name, "input", ctx.input_name);
    }
    if (creates_listing && same_file(ctx.listing_name, ctx.input_name)) {
        refuse_same_file(ctx, ctx.listing_name, "input", ctx.input_name);
    }
    if (creates_waveform && creates_listing && same_file(ctx.listing_name, ctx.waveform_name)) {
        refuse_same_file(ctx, ctx.listing_name, "waveform", ctx.waveform_name);
    }
    if (creates_waveform &&
        !ctx.waveform_file.create(ctx.waveform_name, s.conversion_type == 2 ? FileMode::text : FileMode::binary)) {
        fatal_error(cannot_open_output);
    }
    if (creates_listing && !ctx.listing_file.create(ctx.listing_name, FileMode::text)) {
        fatal_error(cannot_open_output);
    }
}

void run_conversion(RunContext& ctx, int argc, char** argv) {
    RunSettings& s = ctx.settings;
    argc = parse_options(ctx, argc, argv);
    if (s.cycle_length_given && !s.buffer_length_given) {
        s.buffer_length = s.cycle_length;
    } else if (s.buffer_length_given && !s.cycle_length_given) {
        s.cycle_length = s.buffer_length;
    }
    if (s.cycle_length > s.buffer_length) fatal_error(cycle_exceeds_buffer);
    derive_names(ctx, argc, argv);
    open_files(ctx);

    std::FILE* out = ctx.console_out;
    if (s.conversion_type == 3) {
        std::fprintf(out, "\nConverting \"%s\" to \"%s\".", ctx.input_name.c_str(), ctx.waveform_name.c_str());
        convert_text_to_binary(ctx);
    } else {
        std::fprintf(out, "\nConverting \"%s\" to \"%s\" and \"%s\".", ctx.input_name.c_str(),
                     ctx.waveform_name.c_str(), ctx.listing_name.c_str());
        if (s.conversion_type == 2) {
            convert_list_to_text(ctx);
        } else {
            convert_list_to_binary(ctx);
        }
    }
    ctx.input_file.close();
    if (s.waveform_output || s.conversion_type == 3) ctx.waveform_file.close();
    if (s.conversion_type != 3) {
        ctx.listing_file.put(end_of_text_byte);
        ctx.listing_file.close();
    }
}

}  // namespace

std::string program_name_of(const char* path) {
    std::string p = path != nullptr ? path : "";
    if (p.size() >= 2 && p[1] == ':') p.erase(0, 2);
    p.erase(0, base_name_start(p));
    std::size_t dot = p.rfind('.');
    if (dot != std::string::npos) p.erase(dot);
    if (p.size() > 255) p.resize(255);
    return p;
}

std::string derive_file_name(const std::string& source, const char* extension, bool force) {
    std::string name = source;
    std::size_t start = base_name_start(name);
    std::size_t dot = name.find('.', start) == std::string::npos ? std::string::npos : name.rfind('.');
    if (force) {
        if (dot != std::string::npos) name.erase(dot);
    } else if (dot != std::string::npos) {
        return name;
    }
    return name + extension;
}

int run_program(RunContext& ctx, int argc, char** argv) {
    ctx.program_name = program_name_of(argc > 0 ? argv[0] : nullptr);
    try {
        run_conversion(ctx, argc, argv);
    } catch (const FatalError& e) {
        if (e.code != usage_code) {
            std::fprintf(ctx.console_err, "\a\n%s: %s.\n", ctx.program_name.c_str(), error_message(e.code));
        }
        std::fflush(ctx.console_out);
        std::fflush(ctx.console_err);
        return exit_status_of(e.code);
    }
    std::fflush(ctx.console_out);
    return 0;
}

}  // namespace multitone
