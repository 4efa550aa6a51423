/*
 * Asks the system for the working folder; any failure gives an empty string.
 */
#include "platform/current_folder.h"

#include <climits>
#include <unistd.h>

namespace postbox {

std::string currentFolder()
{
    char buffer[PATH_MAX];
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        return {};
    return buffer;
}

}  // namespace postbox
