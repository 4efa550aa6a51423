#include "store/postbox_name.h"

#include "store/password_rule.h"

namespace postbox {

bool isAcceptablePostboxName(const std::string& name)
{
    if (name.empty() || name.size() > kMaxPostboxName || name == "." || name == "..")
        return false;
    return !hasControlCharacter(name) && name.find_first_of("/\\") == std::string::npos;
}

}  // namespace postbox
