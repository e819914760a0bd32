// The program driver: options, the two lengths, the file names, the files,
// the conversion, and the end of the run.
#pragma once

#include <string>

namespace multitone {

struct RunContext;

// The base name of the program's path (drive, directory and extension
// dropped), at most 255 characters.
std::string program_name_of(const char* path);

// A file name from an argument and an extension. With force set, the
// extension of the base name (from its last ".") is replaced; otherwise the
// extension is appended only when the base name has no ".". Only a "."
// after the last "/" or "\" starts an extension.
std::string derive_file_name(const std::string& source, const char* extension, bool force);

// Runs the whole program on argv (which it rearranges) and returns the exit
// status. Every fatal error ends here: report_fatal_error prints it to the
// context's console and gives the status.
int run_program(RunContext& ctx, int argc, char** argv);

}  // namespace multitone
