#pragma once
// A folder name as a response writes it: a quoted string, or a literal when
// it holds bytes a quoted string cannot carry.

#include <string>

namespace postbox {

inline std::string folderNameText(const std::string& name)
{
    bool literal = false;
    for (unsigned char c : name)
        literal = literal || c == '\r' || c == '\n' || c == 0 || c >= 0x80;
    if (literal)
        return "{" + std::to_string(name.size()) + "}\r\n" + name;
    std::string text = "\"";
    for (char c : name) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    return text + "\"";
}

}  // namespace postbox
