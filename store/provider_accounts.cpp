/*
 * Moves the list of provider accounts between the config store and the settings in memory, and
 * looks accounts up in it. The first account lives in the settings' own fields and counts only
 * while its URL collects; the others stand in moreProviders. Loading unseals passwords but keeps
 * the sealed text beside the clear one, so that saving can write it back unchanged. Saving deletes
 * the old subkeys before it writes the new ones, so it depends on the caller's transaction when it
 * stops halfway.
 */
#include "store/provider_accounts.h"

#include <cstdio>
#include <ctime>
#include <utility>

#include "store/postbox_name.h"
#include "store/provider_secret.h"
#include "store/provider_target.h"
#include "store/settings.h"
#include "store/store_keys.h"

namespace postbox {

namespace {

// False both for a URL that does not parse and for one that parses but collects nothing; the parse
// error is dropped because the callers only need yes or no.
bool collectsAt(const std::string& mailServer)
{
    if (!isProviderUrl(mailServer))
        return false;
    std::string error;
    const auto target = parseProviderTarget(mailServer, error);
    return target && collects(*target);
}

std::optional<std::string> readText(const ConfigKey& key, const char* name)
{
    return key.readText(name, keys::kTextCapacity);
}

void readState(const ConfigKey& key, ProviderAccountState& state)
{
    // A missing value becomes an empty string, which also clears whatever state held before.
    for (const auto& [name, value] : {std::pair{kProviderPostboxValue, &state.postbox},
                                      {kProviderLastTimeValue, &state.lastTime},
                                      {kProviderLastOutcomeValue, &state.lastOutcome}})
        *value = readText(key, name).value_or(std::string());
}

bool writeAll(const ConfigKey& key, const std::vector<std::pair<const char*, std::string>>& values,
              std::string& message)
{
    // The lengths are checked before the first write, so a value that is too long leaves the key
    // untouched and is named in message. When a write itself fails, message stays as it was and
    // the values before it are already written.
    for (const auto& [name, value] : values) {
        if (!keys::fitsTextValue(value)) {
            message = keys::tooLongValueText(name);
            return false;
        }
    }
    for (const auto& [name, value] : values)
        if (!key.writeText(name, value))
            return false;
    return true;
}

std::vector<std::pair<const char*, std::string>> stateValues(const ProviderAccountState& state)
{
    return {{kProviderPostboxValue, state.postbox},
            {kProviderLastTimeValue, state.lastTime},
            {kProviderLastOutcomeValue, state.lastOutcome}};
}

}  // namespace

void ProviderCredentials::give(std::string newPassword, bool remember)
{
    password = std::move(newPassword);
    rememberPassword = remember;
    // A password for this run only leaves the sealed one in place, to be written back by the next
    // save. An empty password clears it, so that nothing is left to store.
    if (remember || password.empty())
        storedSealed.clear();
}

bool ProviderCredentials::forget()
{
    // Must be read before the reset, which also sets rememberPassword back to true.
    const bool any = hasPassword() || !caFile.empty() || !fingerprint.empty();
    *this = ProviderCredentials{};
    return any;
}

std::vector<ProviderEntry> providerEntries(const GatewaySettings& settings)
{
    std::vector<ProviderEntry> entries;
    // When the first account does not collect, moreProviders[0] stands at index 0 of this vector,
    // while findProviderEntry still numbers it 1; its result is therefore no index into this list.
    if (collectsAt(settings.mailServer))
        entries.push_back(
            {settings.mailServer, settings.hostName, settings.provider, settings.providerState, settings.providerProblem});
    entries.insert(entries.end(), settings.moreProviders.begin(), settings.moreProviders.end());
    return entries;
}

std::optional<std::size_t> findProviderEntry(const GatewaySettings& settings, const std::string& mailServer,
                                             const std::string& hostName)
{
    if (collectsAt(settings.mailServer) && isSameProvider(settings.mailServer, settings.hostName, mailServer, hostName))
        return 0;
    for (std::size_t i = 0; i < settings.moreProviders.size(); ++i) {
        const ProviderEntry& entry = settings.moreProviders[i];
        if (isSameProvider(entry.mailServer, entry.hostName, mailServer, hostName))
            return i + 1;
    }
    return std::nullopt;
}

std::optional<ProviderEntry> entryDeliveringTo(const std::vector<ProviderEntry>& entries, const std::string& postbox)
{
    const std::string key = postboxNameKey(postbox);
    // An account with no postbox is routed by headers, so it is passed over even when the name
    // asked for is empty.
    for (const ProviderEntry& entry : entries)
        if (!entry.state.postbox.empty() && postboxNameKey(entry.state.postbox) == key)
            return entry;
    return std::nullopt;
}

std::optional<ProviderEntry> entryDeliveringTo(const GatewaySettings& settings, const std::string& postbox)
{
    // Going through providerEntries leaves out a first entry that does not collect, so its postbox
    // setting claims nothing.
    return entryDeliveringTo(providerEntries(settings), postbox);
}

std::string deliveringRefusal(const ProviderEntry& entry, const std::string& postbox)
{
    return "postbox " + postbox + " receives the mail of the provider account " + entry.hostName + " at " +
           entry.mailServer + ": remove that account, or give it another postbox, first";
}

void unsealPassword(const std::string& storePath, ProviderCredentials& credentials, std::string& problem)
{
    problem.clear();
    if (credentials.storedSealed.empty())
        return;
    // On failure the password is left alone and storedSealed stays, so a later save can still
    // write the sealed text back.
    if (auto password = openSecret(storePath, credentials.storedSealed, problem))
        credentials.password = std::move(*password);
}

std::optional<std::string> sealedPassword(const std::string& storePath, const ProviderCredentials& credentials,
                                          std::string& problem)
{
    // Also the way out for a password that could not be unsealed at load: password is empty then,
    // and the sealed text is returned as it was. An empty string here means nothing is stored,
    // unlike none, which means sealing failed.
    if (!credentials.rememberPassword || credentials.password.empty())
        return credentials.storedSealed;
    std::string error;
    auto made = sealSecret(storePath, credentials.password, error);
    if (!made)
        problem = "the provider password could not be saved: it could not be sealed: " + error;
    return made;
}

void loadProviderList(const ConfigKey& postKey, GatewaySettings& settings)
{
    readState(postKey, settings.providerState);
    // Cleared before the early return, so that a store without the Providers key gives an empty
    // list and not the accounts of an earlier load.
    settings.moreProviders.clear();
    ConfigStore& store = postKey.store();
    auto providersKey = store.openKey(kProvidersKey);
    if (!providersKey)
        return;
    for (const std::string& name : providersKey->subkeyNames()) {
        auto key = providersKey->openSubkey(name);
        if (!key)
            continue;
        ProviderEntry entry;
        auto mailServer = readText(*key, keys::kMailServer);
        auto hostName = readText(*key, keys::kHostName);
        if (!mailServer || !hostName)
            continue;  // not an account: nothing to collect with
        entry.mailServer = *mailServer;
        entry.hostName = *hostName;
        ProviderCredentials& c = entry.credentials;
        c.caFile = readText(*key, kProviderCaFileValue).value_or(std::string());
        c.fingerprint = readText(*key, kProviderFingerprintValue).value_or(std::string());
        c.storedSealed = readText(*key, kProviderPasswordValue).value_or(std::string());
        readState(*key, entry.state);
        // Needs storedSealed filled in above, and must run before entry is moved into the list,
        // since c refers into entry.
        unsealPassword(store.path(), c, entry.problem);
        settings.moreProviders.push_back(std::move(entry));
    }
}

bool saveProviderList(ConfigStore& store, const ConfigKey& postKey, const GatewaySettings& settings,
                      std::string& message, std::string& passwordProblem)
{
    // The first entry's state only once there is one, so that a store
    // that never had the list gets no new values.
    const ProviderAccountState& first = settings.providerState;
    // Values already stored are rewritten even when the state is now empty; otherwise a postbox
    // cleared in memory would be back at the next load.
    const bool firstStored = readText(postKey, kProviderPostboxValue) || readText(postKey, kProviderLastTimeValue);
    if ((firstStored || !first.postbox.empty() || !first.lastTime.empty()) &&
        !writeAll(postKey, stateValues(first), message))
        return false;

    auto providersKey = store.openKey(kProvidersKey);
    // An existing key with an empty list goes on instead, so that its old subkeys are deleted.
    if (!providersKey && settings.moreProviders.empty())
        return true;
    if (!providersKey)
        providersKey = store.createKey(kProvidersKey);
    if (!providersKey)
        return false;
    // The list may have become shorter: going from three further accounts to two rewrites "001"
    // and "002", and a "003" left behind would load as an account again.
    for (const std::string& name : providersKey->subkeyNames())
        if (!providersKey->deleteSubkey(name))
            return false;
    for (std::size_t i = 0; i < settings.moreProviders.size(); ++i) {
        const ProviderEntry& entry = settings.moreProviders[i];
        auto key = providersKey->createSubkey(providerSubkeyName(i));
        if (!key)
            return false;
        // Fresh for each account, because sealedPassword does not clear it on success. A sealing
        // failure does not stop the save; passwordProblem keeps the first one reported.
        std::string problem;
        // A password that cannot be sealed keeps what the store had.
        std::string sealed = sealedPassword(store.path(), entry.credentials, problem).value_or(entry.credentials.storedSealed);
        if (!problem.empty() && passwordProblem.empty())
            passwordProblem = problem;
        auto values = stateValues(entry.state);
        values.insert(values.begin(), {{keys::kMailServer, entry.mailServer},
                                       {keys::kHostName, entry.hostName},
                                       {kProviderCaFileValue, entry.credentials.caFile},
                                       {kProviderFingerprintValue, entry.credentials.fingerprint},
                                       {kProviderPasswordValue, std::move(sealed)}});
        // Lengths are checked one account at a time, so a value too long in the second account is
        // found after the old subkeys are gone and the first is written. The caller must not
        // commit after false.
        if (!writeAll(*key, values, message))
            return false;
    }
    return true;
}

std::string providerSubkeyName(std::size_t index)
{
    char name[24];
    // Index 0 gives "001" and index 11 gives "012"; the zero padding keeps text order equal to
    // list order up to "999".
    std::snprintf(name, sizeof name, "%03zu", index + 1);
    return name;
}

std::string collectionTimeNow()
{
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    // Fills the local utc instead of the shared buffer gmtime uses, so calls on several threads do
    // not disturb each other.
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

}  // namespace postbox
