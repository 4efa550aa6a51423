#include "shell/open_store.h"

#include <cstdlib>

#include "platform/file.h"
#include "platform/store_location.h"

namespace postbox {

namespace {

std::string storeBusyMessage(const std::string& storePath)
{
    return "postbox: the gateway is running on " + storePath + "; stop it first";
}

std::string storeMissingMessage(const std::string& storePath)
{
    return "postbox: no store at " + storePath + "; start the gateway once or run setup";
}

}  // namespace

std::optional<OpenedStore> openStore(const std::string& option, std::string& error, bool create)
{
    const std::string path = resolveStorePath(option);
    if (create)
        makeFolders(folderOf(path));
    StoreLock::Failure failure = StoreLock::Failure::None;
    auto lock = StoreLock::acquire(path, create, failure);
    if (!lock) {
        switch (failure) {
        case StoreLock::Failure::Busy: error = storeBusyMessage(path); break;
        case StoreLock::Failure::Missing: error = storeMissingMessage(path); break;
        default: error = "postbox: cannot open the store " + path; break;
        }
        return std::nullopt;
    }
    std::string why;
    auto store = ConfigStore::open(path, &why);
    if (!store) {
        error = "postbox: cannot open the store " + path + ": " + why;
        return std::nullopt;
    }
    return OpenedStore{path, std::move(*lock), std::move(store)};
}

StoreDefaults defaultsFromEnvironment()
{
    StoreDefaults defaults;
    auto take = [](const char* name, std::string& into) {
        if (const char* value = std::getenv(name))
            into = value;
    };
    take("POSTBOX_DEFAULT_MAIL_SERVER", defaults.mailServer);
    take("POSTBOX_DEFAULT_EMAIL", defaults.defaultPostboxEmail);
    take("POSTBOX_INITIAL_PASSWORD", defaults.initialPassword);
    return defaults;
}

}  // namespace postbox
