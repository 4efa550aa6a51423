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

// Value names of the provider account's password and certificate trust, kept
// under the Post key once set (a gateway that only fingers never has them).
inline constexpr const char* kProviderPasswordValue = "Provider Password";
inline constexpr const char* kProviderCaFileValue = "Provider CA File";
inline constexpr const char* kProviderFingerprintValue = "Provider Fingerprint";

// The password the gateway logs in to the provider's mailbox with (clear
// text in memory only; the store keeps it sealed), and how the provider's
// certificate is trusted besides the system's authorities.
struct ProviderCredentials {
    std::string password;
    bool rememberPassword = true;  // false: for this run only, never written
    std::string caFile;
    std::string fingerprint;  // SHA-256 of the provider's certificate
};

struct GatewaySettings {
    std::uint32_t nextMailFile = 1;
    std::string mailboxPath;
    std::string mailServer;
    std::string hostName;
    ProviderCredentials provider;
    // Whether the values were read from the store; values never read are never written back.
    bool loaded = false;
    // The provider values as the store held them at load (the password sealed).
    bool providerStored = false;
    std::string sealedPasswordAtLoad;
    // Why the stored password could not be opened at load; empty when it could.
    std::string providerProblem;

    // Reads the four values from the open Post key, writing each missing one with its default.
    void load(const ConfigKey& postKey, const StoreDefaults& defaults);
    // Writes "Next Mail File", "Mail Server" and "Host Name" (and the provider
    // values once any is set) to the Post key, all or none; false (with message set) when the store does not take them.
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
