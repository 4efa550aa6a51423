#pragma once
#include <string>

namespace postbox {

// Upper-cases ASCII a-z only; every other byte passes unchanged.
inline std::string upperCase(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

}  // namespace postbox
