// The program driver: options, the two lengths, the file names, the files,
// the conversion, and the end of the run.
#pragma once

#include <functional>
#include <string>

namespace multitone {

struct GeneratorRun;
struct RunSettings;
struct RunFiles;

// The three names a run derives from its file arguments.
struct FileNames {
    std::string input, waveform, listing;
};

// The base name of the program's path (drive, directory and extension
// dropped), at most 255 characters.
std::string program_name_of(const char* path);

// A file name from an argument and an extension. With force set, the
// extension of the base name (from its last ".") is replaced; otherwise the
// extension is appended only when the base name has no ".". Only a "."
// after the last "/" or "\" starts an extension.
std::string derive_file_name(const std::string& source, const char* extension, bool force);

// Opens the files the conversion needs: the input (fatal error 0), then
// the outputs (fatal error 1), each failure after a line naming the file
// and the system's reason. No output may be the input or the other output,
// since emptying it would destroy a file the run still needs: the names are
// compared first, every symbolic link followed, so that a refusal creates
// nothing; then each output is opened without being emptied and the file
// really opened is compared, so that a file swapped in between is not
// emptied either; only then are the outputs emptied. An output this check
// created and then refused is removed again. `between_check_and_open` runs
// between the two checks (tests swap a file in there).
void open_run_files(const RunSettings& settings, const FileNames& names, RunFiles& files,
                    const std::function<void()>& between_check_and_open = {});

// Runs the whole program on argv (which it rearranges) and returns the exit
// status. Every fatal error ends here: report_fatal_error prints it to the
// context's console and gives the status.
int run_program(GeneratorRun& ctx, int argc, char** argv);

}  // namespace multitone
