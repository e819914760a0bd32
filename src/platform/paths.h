// File names: what a name will really open, and its extension.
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

// The extension of the name's base name (after its last '/'): from its last
// '.' on, in lower case (ASCII letters only), as ".wav"; empty when the base
// name has no '.'.
std::string extension_of(const std::string& name);

}  // namespace multitone
