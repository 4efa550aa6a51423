#pragma once
#include <string>

namespace postbox {

inline constexpr std::size_t kMaxPostboxName = 127;

// Whether a name typed for a new postbox can be a store key and a file name:
// not empty, at most 127 bytes, no '/', '\' or control character, not "." or "..".
bool isAcceptablePostboxName(const std::string& name);

// The rule above in words, for whoever refuses a name.
inline constexpr const char* kPostboxNameRule =
    "a postbox name has 1 to 127 characters, none of them '/', '\\' or a control character, "
    "and is not '.' or '..'";

}  // namespace postbox
