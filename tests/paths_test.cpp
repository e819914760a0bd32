// platform/paths.h on real files and links in a temporary folder: what a
// name opens once links are followed, and when two names are one file.
#include "platform/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "support/files.h"

namespace multitone {
namespace {

using testing::TempDir;
using testing::write_file;

// The folder's own canonical name: the temporary folder may sit behind a link.
std::string canonical(const std::string& path) {
    char buffer[PATH_MAX];
    return realpath(path.c_str(), buffer) != nullptr ? std::string(buffer) : path;
}

void link_to(const std::string& target, const std::string& name) {
    ASSERT_EQ(symlink(target.c_str(), name.c_str()), 0);
}

TEST(ResolvedPath, FollowsEveryLinkToTheFileItOpensOrWouldCreate) {
    TempDir dir;
    const std::string root = canonical(dir.path());
    write_file(dir.file("real.wav"), "x");
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    link_to("real.wav", dir.file("relative"));                // relative to the link's folder
    link_to(dir.file("relative"), dir.file("sub/absolute"));  // a chain: absolute, then relative
    link_to("../missing.daf", dir.file("sub/dangling"));      // names a file not yet made
    link_to(dir.file("loop_b"), dir.file("loop_a"));
    link_to(dir.file("loop_a"), dir.file("loop_b"));

    EXPECT_EQ(resolved_path(dir.file("real.wav")), root + "/real.wav");
    EXPECT_EQ(resolved_path(dir.file("relative")), root + "/real.wav");
    EXPECT_EQ(resolved_path(dir.file("sub/absolute")), root + "/real.wav");
    EXPECT_EQ(resolved_path(dir.file("sub/../relative")), root + "/real.wav");
    EXPECT_EQ(resolved_path(dir.file("sub/dangling")), root + "/missing.daf");
    EXPECT_EQ(resolved_path(dir.file("new.wav")), root + "/new.wav");
    // A loop ends after a bounded number of hops on one of its names.
    const std::string loop = resolved_path(dir.file("loop_a"));
    EXPECT_TRUE(loop == root + "/loop_a" || loop == root + "/loop_b") << loop;
    // A name whose folder does not exist is left as it is.
    EXPECT_EQ(resolved_path(dir.file("nowhere/x.wav")), dir.file("nowhere/x.wav"));
}

TEST(SameTarget, OneFileUnderTwoNamesOnlyWhenBothLeadToIt) {
    TempDir dir;
    write_file(dir.file("a.wav"), "a");
    write_file(dir.file("b.wav"), "b");
    ASSERT_EQ(link(dir.file("a.wav").c_str(), dir.file("hard.wav").c_str()), 0);
    link_to("a.wav", dir.file("soft.wav"));
    link_to("later.daf", dir.file("dangling.daf"));
    const struct {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"a.wav", "a.wav", true},
        {"a.wav", "hard.wav", true},  // one inode
        {"soft.wav", "a.wav", true},
        {"a.wav", "b.wav", false},
        {"a.wav", "later.daf", false},        // only one exists
        {"dangling.daf", "later.daf", true},  // neither exists: the same resolved path
        {"later.daf", "other.daf", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_target(dir.file(c.a), dir.file(c.b)), c.same) << c.a << " and " << c.b;
        EXPECT_EQ(same_target(dir.file(c.b), dir.file(c.a)), c.same) << c.b << " and " << c.a;
    }
    // The same file by two spellings of its folder.
    EXPECT_TRUE(same_target(dir.file("a.wav"), dir.path() + "/./a.wav"));
}

}  // namespace
}  // namespace multitone
