// Temporary folders and whole-file reads and writes.
#pragma once

#include <cstdio>
#include <set>
#include <string>

namespace multitone::testing {

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
bool file_exists(const std::string& path);

// Everything written to an open stream so far; the stream stays at its end.
std::string read_stream(std::FILE* stream);

// Every regular file under `root`, as paths relative to it.
std::set<std::string> files_in(const std::string& root);

}  // namespace multitone::testing
