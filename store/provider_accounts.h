#pragma once
// The provider mailboxes the gateway collects: a list of accounts, each a URL
// of the kinds "Mail Server" takes, the account name, its password (sealed in
// the store), how the provider's certificate is trusted, the postbox its mail
// goes to (or the headers' recipients), and how its last collection went.
// "Mail Server", "Host Name" and the provider values under the Post key stay
// the first entry, so a store from before reads as it did; the others are
// subkeys "001", "002", ... of the Providers key.

#include <optional>
#include <string>
#include <vector>

#include "platform/config_store.h"

namespace postbox {

struct GatewaySettings;

inline constexpr const char* kProvidersKey = "Software\\Quenmark\\POP3 SMTP Gateway\\Providers";

// Value names of an account beside "Mail Server" and "Host Name". The first
// entry keeps these under the Post key; the others under their own subkey,
// together with "Mail Server", "Host Name" and the password and trust values.
inline constexpr const char* kProviderPostboxValue = "Provider Postbox";
inline constexpr const char* kProviderLastTimeValue = "Last Collection";
inline constexpr const char* kProviderLastOutcomeValue = "Last Outcome";

// Shown for an account whose mail is routed by its recipients.
inline constexpr const char* kByHeaders = "by headers";

// Where an account's mail goes and how its last collection went.
struct ProviderAccountState {
    std::string postbox;      // empty: routed by the headers
    std::string lastTime;     // "YYYY-MM-DD HH:MM:SS UTC"; empty: never collected
    std::string lastOutcome;  // the collection's summary, or why it failed
};

// The password and certificate trust of one account (clear text in memory
// only; the store keeps the password sealed).
struct ProviderCredentials {
    std::string password;
    bool rememberPassword = true;  // false: for this run only, never written
    std::string caFile;
    std::string fingerprint;  // SHA-256 of the provider's certificate
    // The password as the store holds it (sealed). Written back as it is
    // unless a password to remember replaces it, so that one this gateway
    // cannot unseal (its key file gone or other) is kept until a new one is given.
    std::string storedSealed;

    // A password given for the account; a remembered one (or none) replaces the stored one.
    void give(std::string newPassword, bool remember);
    // Forgets the password, the stored one, the CA file and the fingerprint.
    // Whether any of them was set.
    bool forget();
    // Whether a password is known or stored.
    bool hasPassword() const { return !password.empty() || !storedSealed.empty(); }
};

// One account of the list.
struct ProviderEntry {
    std::string mailServer;  // the URL
    std::string hostName;    // the account name
    ProviderCredentials credentials;
    ProviderAccountState state;
    // Why the stored password could not be unsealed at load; empty when it could.
    std::string problem;
};

// Every collecting account: the first entry when "Mail Server" names a
// mailbox (a finger or ETRN setting collects nothing), then the others.
std::vector<ProviderEntry> providerEntries(const GatewaySettings& settings);

// Where in the list the account URL ACCOUNT stands (the same kind, host, port
// and account, as isSameProvider compares them): 0 the first entry (only
// when it collects), 1... the others in settings.moreProviders order + 1.
std::optional<std::size_t> findProviderEntry(const GatewaySettings& settings, const std::string& mailServer,
                                             const std::string& hostName);

// The first account whose mail goes to postbox (compared as postbox names
// are), or none.
std::optional<ProviderEntry> entryDeliveringTo(const GatewaySettings& settings, const std::string& postbox);
std::optional<ProviderEntry> entryDeliveringTo(const std::vector<ProviderEntry>& entries, const std::string& postbox);

// Why postbox cannot be removed while entry delivers to it.
std::string deliveringRefusal(const ProviderEntry& entry, const std::string& postbox);

// Reads the first entry's state from the Post key and the other entries from
// the Providers key, unsealing their passwords.
void loadProviderList(const ConfigKey& postKey, GatewaySettings& settings);

// The values to write for the list: the first entry's state under the Post
// key, the other entries in place of the Providers key's subkeys. Passwords
// to remember are sealed; one that cannot be is left as the store has it,
// with problem saying why. Called inside the settings' save transaction.
// False when a write failed or a value does not fit.
bool saveProviderList(ConfigStore& store, const ConfigKey& postKey, const GatewaySettings& settings,
                      std::string& message, std::string& passwordProblem);

// The sealed form of credentials as they are to be written: a password to
// remember sealed anew, else the stored one as it is. None, with problem
// set, when the password cannot be sealed.
std::optional<std::string> sealedPassword(const std::string& storePath, const ProviderCredentials& credentials,
                                          std::string& problem);

// Unseals the stored password of credentials; problem says why it could not.
void unsealPassword(const std::string& storePath, ProviderCredentials& credentials, std::string& problem);

// The name of the subkey of the Providers key that holds the entry after the
// first at index (0: "001"): the names sort in the list's order.
std::string providerSubkeyName(std::size_t index);

// The time now as it stands in "Last Collection".
std::string collectionTimeNow();

}  // namespace postbox
