#pragma once
// Whether an install folder can take the installation: it is a folder in
// which files can be made, or the nearest folder above it that exists can
// take it. Tried for real (a probe folder made and removed again), since a
// file system such as /proc refuses what its permissions seem to allow.

#include <string>

namespace postbox::setup {

// Empty when the folder can take the installation; else one line with the
// cause and the cure.
std::string installFolderProblem(const std::string& folder);

}  // namespace postbox::setup
