#include "shell/dialogs/directory_save.h"

#include "platform/config_store.h"
#include "store/postbox_directory.h"
#include "store/settings.h"

namespace postbox {

namespace {

// What the store's database said about its last failure, while it still says it
// (a rollback clears it).
std::string storeFailure(ConfigStore& store)
{
    std::string failure = store.lastFailure();
    if (failure.empty())
        failure = "the store " + store.path() + " did not take the changes";
    return failure;
}

}  // namespace

std::string saveDirectory(ConfigStore& store, PostboxDirectory& directory)
{
    ConfigStore::Transaction whole(store);
    if (!whole.active())
        return storeFailure(store);
    auto usersKey = openUsersKey(store);
    if (!usersKey)
        return storeFailure(store);
    if (!directory.save(*usersKey))
        return directory.problem().empty() ? storeFailure(store) : directory.problem();
    if (!whole.commit())
        return storeFailure(store);
    return {};
}

}  // namespace postbox
