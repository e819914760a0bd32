/*
 * Gives a test a scratch folder and moves whole files between disk and strings, in binary mode so
 * that the bytes pass unchanged.
 */
#include "support/files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace multitone::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "multitone-test-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a writable buffer that ends in a
    // zero.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // With an error_code, remove_all does not throw on a file system error, which in a destructor
    // would end the program.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool file_exists(const std::string& path) { return std::filesystem::exists(path); }

std::string read_stream(std::FILE* stream) {
    std::fflush(stream);
    std::string text;
    std::rewind(stream);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stream)) > 0) text.append(buf, n);
    std::fseek(stream, 0, SEEK_END);
    return text;
}

std::set<std::string> files_in(const std::string& root) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) names.insert(e.path().lexically_relative(root).string());
    }
    return names;
}

}  // namespace multitone::testing
