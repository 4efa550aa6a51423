#pragma once
// What a password typed for a postbox or the provider account may hold:
// anything but control characters. A NUL cuts it short wherever it is
// passed on, and the others cannot be typed at a mail reader's prompt, so
// such a password could never be used.

#include <string>

namespace postbox {

// Whether text holds a control character (a byte below 0x20, or 0x7F).
inline bool hasControlCharacter(const std::string& text)
{
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

inline bool isAcceptablePassword(const std::string& password)
{
    return !hasControlCharacter(password);
}

// The rule above in words, for whoever refuses a password.
inline constexpr const char* kPasswordRule = "a password must not contain a control character";

}  // namespace postbox
