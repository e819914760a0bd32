/*
 * Answers questions about file names: where a name leads once links are followed, what its
 * extension is, and whether two names mean one file. resolved_path() follows links on the last
 * component by hand and leaves the folder to realpath(), so it also works for a file that does not
 * exist yet. same_target() falls back on it when stat() fails for both names.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <utility>
#include <vector>

namespace multitone {

namespace {

// More links than this in a chain is a loop; the kernel stops at 40 too.
constexpr int max_links = 40;

std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string resolved_path(const std::string& name) {
    std::string path = name;
    for (int hop = 0; hop < max_links; ++hop) {
        struct stat info {};
        if (lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) break;
        // Some links, such as those under /proc, report size 0; PATH_MAX is the room then.
        std::vector<char> target(static_cast<std::size_t>(info.st_size > 0 ? info.st_size : PATH_MAX) + 1);
        ssize_t n = readlink(path.c_str(), target.data(), target.size() - 1);
        if (n < 0) break;
        std::string next(target.data(), static_cast<std::size_t>(n));
        // A relative target counts from the link's own folder: /a/b pointing to c becomes /a/c.
        if (next.empty() || next[0] != '/') next = folder_of(path).append("/").append(next);
        path = std::move(next);
    }
    char folder[PATH_MAX];
    if (realpath(folder_of(path).c_str(), folder) == nullptr) return path;
    const std::string base = base_of(path);
    return std::string(folder) + (std::string(folder) == "/" ? "" : "/") + base;
}

std::string extension_of(const std::string& name) {
    const std::string base = base_of(name);
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos) return {};
    // a.b.TXT gives .txt, and a name ending in a dot gives just the dot.
    std::string extension = base.substr(dot);
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension;
}

bool same_target(const std::string& a, const std::string& b) {
    struct stat sa {
    }, sb{};
    const bool has_a = stat(a.c_str(), &sa) == 0;
    const bool has_b = stat(b.c_str(), &sb) == 0;
    if (has_a && has_b) return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    if (has_a != has_b) return false;
    return resolved_path(a) == resolved_path(b);
}

}  // namespace multitone
