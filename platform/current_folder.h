#pragma once
#include <string>

namespace postbox {

// The process's current folder, as the system reports it; empty when it cannot be had.
std::string currentFolder();

}  // namespace postbox
