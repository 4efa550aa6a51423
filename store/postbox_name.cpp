#include "store/postbox_name.h"

namespace postbox {

bool isAcceptablePostboxName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxPostboxName || name == "." || name == "..")
        return false;
    for (unsigned char c : name)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F)
            return false;
    return true;
}

}  // namespace postbox
