/*
 * Takes one conversion from command line to exit status. Control passes from run_program to
 * run_conversion, which parses the options, settles the two lengths, derives the names, opens the
 * files and hands them to the converter for the conversion type. The order matters: parsing leaves
 * just the file arguments in argv and fixes the type that picks the default extensions, and the
 * names must be known before a file is touched. Failures on the way travel as FatalError up to
 * run_program, which turns them into a status.
 */
#include "app/driver.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <vector>

#include "app/options.h"
#include "app/sequences.h"
#include "base/errors.h"
#include "base/generator_run.h"
#include "platform/paths.h"
#include "synth/listing.h"

namespace multitone {

namespace {

// Either separator counts on every platform. "a/b.dat" gives 2, a bare name gives 0, and a path
// ending in a separator gives its size, which is still a valid position for find and erase.
std::size_t base_name_start(const std::string& path) {
    std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? 0 : slash + 1;
}

// `role` names what the other file is to the run: "input" or "waveform".
[[noreturn]] void refuse_same_file(const std::string& output, const char* role, const std::string& other) {
    fatal_error(ErrorCode::cannot_open_output, "\nOutput file \"" + printable(output) + "\" is the same file as the " +
                                                   role + " file \"" + printable(other) + "\".");
}

// The file and the system's reason (errno) before the message of errors 0 and 1.
[[noreturn]] void refuse_to_open(ErrorCode code, const char* role, const std::string& name) {
    // Copied first, because building the message allocates and calls functions that may overwrite
    // errno.
    const int reason = errno;
    fatal_error(code, std::string("\n") + role + " file \"" + printable(name) + "\": " + std::strerror(reason));
}

// Works on the arguments left by parse_options: argv[0] plus one to three names. For
// list_to_binary the single argument "a.b.dat" gives the input "a.b.dat", the waveform "a.b.wav"
// and the listing "a.b.daf".
FileNames derive_names(GeneratorRun& ctx, int argc, char** argv) {
    const ConversionType type = ctx.settings.conversion_type;
    const char* input_ext = type == ConversionType::text_to_binary ? ".waa" : ".dat";
    const char* wave_ext = type == ConversionType::list_to_text ? ".waa" : ".wav";
    const char* listing_ext = ".daf";
    // print_usage ends by throwing, so argv[1] exists from here on.
    if (argc < 2 || argc > 4) print_usage(ctx);
    FileNames names;
    names.input = derive_file_name(argv[1], input_ext, false);
    if (argc == 2) {
        names.waveform = derive_file_name(argv[1], wave_ext, true);
        names.listing = derive_file_name(argv[1], listing_ext, true);
    } else {
        names.waveform = derive_file_name(argv[2], wave_ext, false);
        // With two names the listing follows the output name, not the input. Its extension is
        // forced: from "out.wav" an unforced derivation would return "out.wav" again and collide
        // with the waveform.
        names.listing =
            argc == 3 ? derive_file_name(argv[2], listing_ext, true) : derive_file_name(argv[3], listing_ext, false);
    }
    return names;
}

// An output opened but not yet emptied, with the name it was created under.
struct OpenedOutput {
    OutputFile* file;
    // Both pointers borrow from the caller's RunFiles and FileNames, which outlive the local list
    // of these records.
    const std::string* name;
    const char* role;
    FileIdentity id;
    std::string created_path;
};

}  // namespace

void open_run_files(const RunSettings& s, const FileNames& names, RunFiles& files,
                    const std::function<void()>& between_check_and_open) {
    const bool waveform = creates_waveform_file(s);
    const bool listing = creates_listing(s);
    // The input comes first, so a missing input ends the run before an output is created.
    if (!files.input.open(names.input)) refuse_to_open(ErrorCode::cannot_open_input, "Input", names.input);
    // Read once, a text waveform file streams; a list is read twice.
    files.input.set_replayable(listing);
    if (waveform && same_target(names.waveform, names.input)) refuse_same_file(names.waveform, "input", names.input);
    if (listing && same_target(names.listing, names.input)) refuse_same_file(names.listing, "input", names.input);
    if (waveform && listing && same_target(names.listing, names.waveform)) {
        refuse_same_file(names.listing, "waveform", names.waveform);
    }

    if (between_check_and_open) between_check_and_open();

    FileIdentity input_id;
    // Without an identity for the input, the comparison by identity below is skipped and the
    // comparison by name stands alone.
    const bool has_input_id = files.input.identity(&input_id);
    std::vector<OpenedOutput> opened;
    // Has to run before every throw that follows a successful open. It covers all outputs opened
    // so far, so a refusal of the listing also discards the waveform.
    auto discard_all = [&] {
        for (OpenedOutput& o : opened) o.file->discard(o.created_path);
    };
    auto open_output = [&](OutputFile& file, const std::string& name, FileMode mode, const char* role) {
        if (!file.open_unemptied(name, mode)) {
            // Discarding files may change errno, yet refuse_to_open reads it, so the reason of the
            // failed open is carried across.
            const int reason = errno;
            discard_all();
            errno = reason;
            refuse_to_open(ErrorCode::cannot_open_output, "Output", name);
        }
        OpenedOutput o{&file, &name, role, {}, resolved_path(name)};
        const bool has_id = file.identity(&o.id);
        // Added before the comparisons so that discard_all includes this output if it is the one
        // refused.
        opened.push_back(o);
        if (has_id && has_input_id && o.id == input_id) {
            discard_all();
            refuse_same_file(name, "input", names.input);
        }
        // The new record is the last one, and i + 1 < size() stops short of it, so an output is
        // never compared with itself. For the first output the loop does not run.
        for (std::size_t i = 0; has_id && i + 1 < opened.size(); ++i) {
            if (opened[i].id == o.id) {
                discard_all();
                refuse_same_file(name, opened[i].role, *opened[i].name);
            }
        }
    };
    const FileMode waveform_mode =
        s.conversion_type == ConversionType::list_to_text ? FileMode::text : FileMode::binary;
    if (waveform) open_output(files.waveform, names.waveform, waveform_mode, "waveform");
    if (listing) open_output(files.listing, names.listing, FileMode::text, "listing");
    // Starts only after every output has passed the comparisons; emptying inside open_output would
    // destroy the first file before the second was checked.
    for (OpenedOutput& o : opened) {
        if (!o.file->empty()) {
            const int reason = errno;
            discard_all();
            errno = reason;
            refuse_to_open(ErrorCode::cannot_open_output, "Output", *o.name);
        }
    }
}

namespace {

void run_conversion(GeneratorRun& ctx, int argc, char** argv) {
    RunSettings& s = ctx.settings;
    argc = parse_options(ctx, argc, argv);
    // One given length sets both: /L 1000 alone makes the two 1000. When both or neither are
    // given, each keeps its own value.
    if (s.cycle_length_given && !s.buffer_length_given) {
        s.buffer_length = s.cycle_length;
    } else if (s.buffer_length_given && !s.cycle_length_given) {
        s.cycle_length = s.buffer_length;
    }
    // Checked after the copying above, so the order of /L and /S on the command line does not
    // matter: /L 4096 with /S 1024 fails either way.
    if (s.cycle_length > s.buffer_length) fatal_error(ErrorCode::cycle_exceeds_buffer);
    const FileNames names = derive_names(ctx, argc, argv);
    // Closed, and flushed quietly, when a fatal error unwinds past them:
    // what was written stays.
    RunFiles files;
    open_run_files(s, names, files);

    std::FILE* out = ctx.console_out;
    switch (s.conversion_type) {
        case ConversionType::text_to_binary:
            std::fprintf(out, "\nConverting \"%s\" to \"%s\".", names.input.c_str(), names.waveform.c_str());
            convert_text_to_binary(ctx, files);
            break;
        case ConversionType::list_to_text:
        case ConversionType::list_to_binary:
            // With /W the waveform file is named although it is not created.
            std::fprintf(out, "\nConverting \"%s\" to \"%s\" and \"%s\".", names.input.c_str(), names.waveform.c_str(),
                         names.listing.c_str());
            if (s.conversion_type == ConversionType::list_to_text) {
                convert_list_to_text(ctx, files);
            } else {
                convert_list_to_binary(ctx, files);
            }
            break;
    }
    files.input.close();
    if (creates_waveform_file(s)) files.waveform.close();
    if (creates_listing(s)) {
        // Has to precede the close, since it still works on the open listing. The conditions here
        // are those under which open_run_files opened the outputs.
        end_listing(files.listing);
        files.listing.close();
    }
}

}  // namespace

// "C:\bin\gen.v2.exe" gives "gen.v2", and a null path gives an empty name. The drive is removed
// separately because "C:gen.exe" has no separator to cut at.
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
    // The forward search asks whether the base name has a dot at all; if so, the last dot of the
    // whole string lies in it too. In "a.b/c" the directory's dot is thus ignored, and forcing
    // ".daf" gives "a.b/c.daf".
    std::size_t dot = name.find('.', start) == std::string::npos ? std::string::npos : name.rfind('.');
    if (force) {
        if (dot != std::string::npos) name.erase(dot);
    } else if (dot != std::string::npos) {
        return name;
    }
    return name + extension;
}

int run_program(GeneratorRun& ctx, int argc, char** argv) {
    ctx.program_name = program_name_of(argc > 0 ? argv[0] : nullptr);
    int status = 0;
    try {
        // Two nested levels are needed: a FatalError thrown inside a handler is not caught by a
        // sibling handler of the same try, only by the enclosing one.
        try {
            run_conversion(ctx, argc, argv);
        } catch (const std::bad_alloc&) {
            // Memory that no numbered allocation covers (the file buffers).
            fatal_error(ErrorCode::working_memory_exhausted);
        }
    } catch (const FatalError& e) {
        status = report_fatal_error(e, ctx.program_name, ctx.console_out, ctx.console_err);
    }
    // A report that did not reach standard output (a full disk, a closed
    // pipe) makes a run that would succeed a failure to write.
    const bool flushed = std::fflush(ctx.console_out) == 0;
    const int reason = errno;
    // An earlier failure keeps its own status. ferror also catches a write that failed before this
    // flush; errno then says nothing about it, so EIO stands in as the reason.
    if ((!flushed || std::ferror(ctx.console_out)) && status == 0) {
        const FatalError lost{ErrorCode::error_writing_output,
                              std::string("\nStandard output: ") + std::strerror(flushed ? EIO : reason),
                              DetailStream::standard_error};
        status = report_fatal_error(lost, ctx.program_name, ctx.console_out, ctx.console_err);
    }
    std::fflush(ctx.console_err);
    return status;
}

}  // namespace multitone
