#pragma once
// The four values that configure the gateway as a whole, kept under the Post key.

#include <cstdint>
#include <string>

#include "platform/config_store.h"
#include "store/postbox_directory.h"
#include "store/store_defaults.h"

namespace postbox {

// The message shown when the store's keys can neither be opened nor created.
inline constexpr const char* kStoreKeysFailedMessage =
    "Could not create required registry entries\n Close down all programs and try again";

struct GatewaySettings {
    std::uint32_t nextMailFile = 1;
    std::string mailboxPath;
    std::string mailServer;
    std::string hostName;
    // Whether the values were read from the store; values never read are never written back.
    bool loaded = false;

    // Reads the four values from the open Post key, writing each missing one with its default.
    void load(const ConfigKey& postKey, const StoreDefaults& defaults);
    // Writes "Next Mail File", "Mail Server" and "Host Name" to the Post key, all
    // or none; false (with message set) when the store does not take them.
    bool save(ConfigStore& store, std::string* message = nullptr) const;
};

// The start-up load of the whole store: the directory from the Users key, then
// the settings from the Post key (read even when the directory load was
// incomplete). False when anything failed; message then holds what the user sees,
// when there is something to show.
bool loadStore(ConfigStore& store, GatewaySettings& settings, PostboxDirectory& directory,
               const StoreDefaults& defaults, std::string* message = nullptr);

// Opens the Users key for a save, creating it when missing.
std::optional<ConfigKey> openUsersKey(ConfigStore& store);

}  // namespace postbox
