#pragma once
// Reading a whole file of the installation medium into memory.

#include <string>

namespace postbox::setup {

enum class WholeFile { Read, Missing, NoMemory };

// Reads the regular file at path into bytes, taking no lock: other programs may
// read and write it meanwhile. Missing when it cannot be opened or read.
WholeFile readWholeFile(const std::string& path, std::string& bytes);

}  // namespace postbox::setup
