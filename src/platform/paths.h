// What a file name will really open.
#pragma once

#include <string>

namespace multitone {

// The file that `name` names once every symbolic link is followed, a
// dangling one to the file it would create: its folder made canonical and
// its base name. A name whose folder cannot be resolved stays as it is.
std::string resolved_path(const std::string& name);

// Two names of one file: the same device and inode when both exist, else
// the same resolved path (neither exists); false when only one exists.
bool same_target(const std::string& a, const std::string& b);

}  // namespace multitone
