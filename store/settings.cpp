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

// Reads a text value; a missing one takes the fallback, written when asked to.
// Returns whether the store holds the value afterwards.
bool readOrDefault(const ConfigKey& key, const char* name, const std::string& fallback, MissingValues missing,
                   std::string& into)
{
    if (auto value = key.readText(name, keys::kTextCapacity)) {
        into = *value;
        return true;
    }
    into = fallback;
    // A value that could not be read back is not written.
    return missing == MissingValues::Write && keys::fitsTextValue(fallback) && key.writeText(name, fallback);
}

}  // namespace

void GatewaySettings::load(const ConfigKey& postKey, const StoreDefaults& defaults, MissingValues missing)
{
    loaded_ = Loaded{};
    if (auto counter = postKey.readNumber(keys::kNextMailFile)) {
        nextMailFile = *counter;
    } else {
        nextMailFile = 1;
        loaded_.nextMailFileStored =
            missing == MissingValues::Write && postKey.writeNumber(keys::kNextMailFile, nextMailFile);
    }
    if (auto folder = postKey.readText(keys::kMailboxPath, keys::kTextCapacity)) {
        mailboxPath = *folder;
        mailboxPathStored = true;
    } else if (missing == MissingValues::Write) {
        mailboxPathStored = readOrDefault(postKey, keys::kMailboxPath, currentFolder(), missing, mailboxPath);
    } else {
        mailboxPath.clear();
        mailboxPathStored = false;
    }
    loaded_.mailServerStored = readOrDefault(postKey, keys::kMailServer, defaults.mailServer, missing, mailServer);
    loaded_.hostNameStored = readOrDefault(postKey, keys::kHostName, defaults.hostName, missing, hostName);
    loaded_.nextMailFile = nextMailFile;
    loaded_.mailServer = mailServer;
    loaded_.hostName = hostName;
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
    const bool writeCounter = loaded_.nextMailFileStored || nextMailFile != loaded_.nextMailFile;
    const bool writeServer = loaded_.mailServerStored || mailServer != loaded_.mailServer;
    const bool writeHost = loaded_.hostNameStored || hostName != loaded_.hostName;
    // All three or none: a store that cannot take them must not pass for saved.
    ConfigStore::Transaction transaction(store);
    const bool written = transaction.active() &&
                         (!writeCounter || postKey->writeNumber(keys::kNextMailFile, nextMailFile)) &&
                         (!writeServer || postKey->writeText(keys::kMailServer, mailServer)) &&
                         (!writeHost || postKey->writeText(keys::kHostName, hostName)) && transaction.commit();
    if (!written && message)
        *message = "the settings could not be written to the store";
    return written;
}

bool GatewaySettings::storeMailboxPath(ConfigStore& store, const std::string& folder)
{
    if (!keys::fitsTextValue(folder))
        return false;
    auto postKey = openOrCreate(store, keys::kPostKey);
    if (!postKey || !postKey->writeText(keys::kMailboxPath, folder))
        return false;
    mailboxPath = folder;
    mailboxPathStored = true;
    return true;
}

std::optional<ConfigKey> openUsersKey(ConfigStore& store)
{
    return openOrCreate(store, keys::kUsersKey);
}

bool loadStore(ConfigStore& store, GatewaySettings& settings, PostboxDirectory& directory,
               const StoreDefaults& defaults, std::string* message, MissingValues missing)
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
    settings.load(*postKey, defaults, missing);
    if (message && message->empty())
        *message = directory.problem();
    return directoryComplete;
}

}  // namespace postbox
