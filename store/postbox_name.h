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

// The form in which postbox names are compared: Unicode simple case folding
// of each UTF-8 character (so "JÜRGEN" and "jürgen" are one name), with ASCII
// letters then upper-cased, so that names keep the order they always sorted
// in. Bytes that are no UTF-8 stay as they are.
std::string postboxNameKey(const std::string& name);

}  // namespace postbox
