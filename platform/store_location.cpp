/*
 * Takes the first non-empty source as the store's path, so a variable set to the empty string
 * counts as unset, and leaves the disk untouched, neither creating nor checking the file.
 */
#include "platform/store_location.h"

#include <cstdlib>

namespace postbox {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string resolveStorePath(const std::string& option)
{
    if (!option.empty())
        return option;
    if (auto fromEnv = environment("POSTBOX_STORE"); !fromEnv.empty())
        return fromEnv;
    std::string base = environment("XDG_CONFIG_HOME");
    if (base.empty())
        base = environment("HOME") + "/.config";
    return base + "/wendmoor-postbox/store.sqlite";
}

}  // namespace postbox
