#include "store/settings.h"

#include <utility>
#include <vector>

#include "platform/current_folder.h"
#include "store/provider_secret.h"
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

// Reads the provider values that are there; missing ones stay empty and are
// not written, so a gateway that never collects never has them.
void loadProvider(const ConfigKey& postKey, GatewaySettings& settings)
{
    settings.provider = {};
    settings.providerStored = false;
    settings.sealedPasswordAtLoad.clear();
    settings.providerProblem.clear();
    for (const auto& [name, value] : {std::pair{kProviderCaFileValue, &settings.provider.caFile},
                                      {kProviderFingerprintValue, &settings.provider.fingerprint},
                                      {kProviderPasswordValue, &settings.sealedPasswordAtLoad}}) {
        if (auto text = postKey.readText(name, keys::kTextCapacity)) {
            *value = *text;
            settings.providerStored = true;
        }
    }
    if (settings.sealedPasswordAtLoad.empty())
        return;
    std::string error;
    if (auto password = openSecret(postKey.store().path(), settings.sealedPasswordAtLoad, error))
        settings.provider.password = std::move(*password);
    else
        settings.providerProblem = error;
}

// The provider values as they are to be written: the password sealed when it
// is to be remembered, else as the store held it. False, with message set,
// when the password cannot be sealed.
bool providerValues(const GatewaySettings& settings, const std::string& storePath,
                    std::vector<std::pair<const char*, std::string>>& values, std::string* message)
{
    const ProviderCredentials& p = settings.provider;
    std::string sealed = settings.sealedPasswordAtLoad;
    // A stored password that could not be opened stays as it is until another is given.
    const bool keepUnopened = p.password.empty() && !settings.providerProblem.empty();
    if (p.rememberPassword && !keepUnopened) {
        sealed.clear();
        std::string error;
        if (!p.password.empty()) {
            auto made = sealSecret(storePath, p.password, error);
            if (!made) {
                if (message)
                    *message = "the password could not be sealed: " + error;
                return false;
            }
            sealed = std::move(*made);
        }
    }
    if (!settings.providerStored && sealed.empty() && p.caFile.empty() && p.fingerprint.empty())
        return true;
    values = {{kProviderPasswordValue, sealed}, {kProviderCaFileValue, p.caFile},
              {kProviderFingerprintValue, p.fingerprint}};
    return true;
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
    loadProvider(postKey, *this);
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
    std::vector<std::pair<const char*, std::string>> provider;
    if (!providerValues(*this, store.path(), provider, message))
        return false;
    for (const auto& [name, value] : provider) {
        if (!keys::fitsTextValue(value)) {
            if (message)
                *message = keys::tooLongValueText(name);
            return false;
        }
    }
    // All or none: a store that cannot take them must not pass for saved.
    ConfigStore::Transaction transaction(store);
    bool written = transaction.active() && postKey->writeNumber(keys::kNextMailFile, nextMailFile) &&
                   postKey->writeText(keys::kMailServer, mailServer) && postKey->writeText(keys::kHostName, hostName);
    for (const auto& [name, value] : provider)
        written = written && postKey->writeText(name, value);
    written = written && transaction.commit();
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
