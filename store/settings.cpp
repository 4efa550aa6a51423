#include "store/settings.h"

#include "platform/current_folder.h"
#include "store/store_keys.h"

namespace postbox {

namespace {

std::optional<ConfigKey> openOrCreate(ConfigStore& store, const char* path)
{
    if (auto key = store.openKey(path))
        return key;
    return store.createKey(path);
}

// Reads a text value, writing and taking the fallback when it is unreadable.
std::string textOrDefault(const ConfigKey& key, const char* name, const std::string& fallback)
{
    if (auto value = key.readText(name, keys::kTextCapacity))
        return *value;
    if (keys::fitsTextValue(fallback))  // a value that could not be read back is not written
        key.writeText(name, fallback);
    return fallback;
}

}  // namespace

void GatewaySettings::load(const ConfigKey& postKey, const StoreDefaults& defaults)
{
    if (auto counter = postKey.readNumber(keys::kNextMailFile)) {
        nextMailFile = *counter;
    } else {
        nextMailFile = 1;
        postKey.writeNumber(keys::kNextMailFile, nextMailFile);
    }
    mailboxPath = textOrDefault(postKey, keys::kMailboxPath, currentFolder());
    mailServer = textOrDefault(postKey, keys::kMailServer, defaults.mailServer);
    hostName = textOrDefault(postKey, keys::kHostName, defaults.hostName);
    loaded = true;
}

bool GatewaySettings::save(ConfigStore& store, std::string* message) const
{
    if (!loaded)
        return false;
    auto postKey = openOrCreate(store, keys::kPostKey);
    if (!postKey) {
        if (message)
            *message = kStoreKeysFailedMessage;
        return false;
    }
    for (const auto& [name, value] : {std::pair{keys::kMailServer, &mailServer}, {keys::kHostName, &hostName}}) {
        if (!keys::fitsTextValue(*value)) {
            if (message)
                *message = keys::tooLongValueText(name);
            return false;
        }
    }
    // All three or none: a store that cannot take them must not pass for saved.
    ConfigStore::Transaction transaction(store);
    const bool written = transaction.active() && postKey->writeNumber(keys::kNextMailFile, nextMailFile) &&
                         postKey->writeText(keys::kMailServer, mailServer) &&
                         postKey->writeText(keys::kHostName, hostName) && transaction.commit();
    if (!written && message)
        *message = "the settings could not be written to the store";
    return written;
}

std::optional<ConfigKey> openUsersKey(ConfigStore& store)
{
    return openOrCreate(store, keys::kUsersKey);
}

bool loadStore(ConfigStore& store, GatewaySettings& settings, PostboxDirectory& directory,
               const StoreDefaults& defaults, std::string* message)
{
    auto usersKey = openUsersKey(store);
    if (!usersKey) {
        if (message)
            *message = kStoreKeysFailedMessage;
        return false;
    }
    const bool directoryComplete = directory.load(*usersKey, defaults);

    auto postKey = openOrCreate(store, keys::kPostKey);
    if (!postKey) {
        if (message)
            *message = kStoreKeysFailedMessage;
        return false;
    }
    settings.load(*postKey, defaults);
    if (message && message->empty())
        *message = directory.problem();
    return directoryComplete;
}

}  // namespace postbox
