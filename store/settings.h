#pragma once
// The four values that configure the gateway as a whole, kept under the Post key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/config_store.h"
#include "store/postbox_directory.h"
#include "store/provider_accounts.h"
#include "store/store_defaults.h"

namespace postbox {

// The message shown when the store's keys can neither be opened nor created.
inline constexpr const char* kStoreKeysFailedMessage =
    "Could not create required registry entries\n Close down all programs and try again";

// What a load does with a value the Post key does not hold: the gateway's start
// writes its default; the administration subcommands only read the store.
enum class MissingValues { Write, Leave };

// Value names of the provider account's password and certificate trust, kept
// under the Post key once set (a gateway that only fingers never has them).
inline constexpr const char* kProviderPasswordValue = "Provider Password";
inline constexpr const char* kProviderCaFileValue = "Provider CA File";
inline constexpr const char* kProviderFingerprintValue = "Provider Fingerprint";

// The listening ports the store may hold beside the four values ("IMAP Port",
// "IMAPS Port", as setup writes them); none where it holds none. They are
// never written by a load or a save: a port the command line names wins,
// one stored comes next, and the gateway's default last.
struct StoredPorts {
    std::optional<std::uint16_t> imap;
    std::optional<std::uint16_t> imaps;
    // A stored value that is no port number, said once for the log; it is not used.
    std::vector<std::string> problems;
};

// Reads the stored ports from the open Post key, or from the store's Post
// key when there is one.
StoredPorts loadStoredPorts(const ConfigKey& postKey);
StoredPorts loadStoredPorts(ConfigStore& store);

struct GatewaySettings {
    std::uint32_t nextMailFile = 1;
    std::string mailboxPath;
    std::string mailServer;
    std::string hostName;
    // The first provider account: "Mail Server" and "Host Name" above, its
    // password and trust, where its mail goes and how its last collection went.
    ProviderCredentials provider;
    ProviderAccountState providerState;
    // The other provider accounts, in their order.
    std::vector<ProviderEntry> moreProviders;
    // The IMAP ports the store holds.
    StoredPorts ports;
    // Whether the values were read from the store; values never read are never written back.
    bool loaded = false;
    // Whether "Mailbox Path" is in the store; when not (and the load left it),
    // mailboxPath is empty.
    bool mailboxPathStored = false;
    // Whether the store held any provider value at load.
    bool providerStored = false;
    // Why the stored password could not be opened at load; empty when it could.
    std::string providerProblem;

    // Reads the four values from the open Post key. Each missing one takes its
    // default ("Mailbox Path": the current folder); with MissingValues::Write
    // the default is written too, with Leave "Mailbox Path" stays empty and
    // nothing is written.
    void load(const ConfigKey& postKey, const StoreDefaults& defaults,
              MissingValues missing = MissingValues::Write);

    // Writes "Next Mail File", "Mail Server" and "Host Name" (and the provider
    // values once any is set) to the Post key, all or none; false (with message
    // set) when the store does not take them. A value the load found missing and
    // left is written only once it has changed. A password that cannot be
    // sealed is not written (the store keeps what it holds) and fails nothing
    // else: passwordProblem then says why.
    bool save(ConfigStore& store, std::string* message = nullptr, std::string* passwordProblem = nullptr) const;
    // The warning for a stored password the load could not unseal, naming the
    // key file; empty when there is none.
    std::string providerWarning(const std::string& storePath) const;
    // Writes "Mailbox Path" = folder and takes it as mailboxPath.
    bool storeMailboxPath(ConfigStore& store, const std::string& folder);

private:
    // The values as loaded, and which of them the store held (or was given).
    struct Loaded {
        std::uint32_t nextMailFile = 1;
        std::string mailServer;
        std::string hostName;
        bool nextMailFileStored = true;
        bool mailServerStored = true;
        bool hostNameStored = true;
    };
    Loaded loaded_;
};

// Whether two "Mail Server" and "Host Name" pairs name the same provider
// account: the same kind, host, port and account. Other parts of a URL (the
// mailbox, keep, route) do not matter; values that cannot be read are
// compared as written.
bool isSameProvider(const std::string& mailServer, const std::string& hostName, const std::string& newMailServer,
                    const std::string& newHostName);

// Said when a change of provider forgot its password, CA file and fingerprint.
inline constexpr const char* kProviderForgotten =
    "The mail server or account changed: the provider password, CA file and fingerprint were forgotten";

// The start-up load of the whole store: the directory from the Users key, then
// the settings from the Post key (read even when the directory load was
// incomplete). False when anything failed; message then holds what the user sees,
// when there is something to show.
bool loadStore(ConfigStore& store, GatewaySettings& settings, PostboxDirectory& directory,
               const StoreDefaults& defaults, std::string* message = nullptr,
               MissingValues missing = MissingValues::Write);

// Opens the Users key for a save, creating it when missing.
std::optional<ConfigKey> openUsersKey(ConfigStore& store);

}  // namespace postbox
