#pragma once
#include <string>

namespace postbox {

inline constexpr std::size_t kMaxPostboxName = 127;

// Whether a name typed for a new postbox can be a store key and a file name:
// not empty, at most 127 bytes, no '/', '\' or control character, not "." or "..".
bool isAcceptablePostboxName(const std::string& name);

}  // namespace postbox
