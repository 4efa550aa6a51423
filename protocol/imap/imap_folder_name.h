#pragma once
// A folder name as a response writes it: a quoted string, or a literal when
// it holds bytes a quoted string cannot carry.

#include <string>

#include "protocol/imap/imap_quote.h"

namespace postbox {

inline std::string folderNameText(const std::string& name)
{
    std::string text;
    imap::appendString(text, name);
    return text;
}

}  // namespace postbox
