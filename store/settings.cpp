/*
 * Moves the gateway's settings between the configuration store and memory, and compares provider
 * accounts. loadStore fills the directory from the Users key first, then the settings from the
 * Post key. A load also keeps a snapshot of the counter, mail server and host name, with a flag
 * for each saying whether the store holds it; save compares against that snapshot to decide what
 * to write, and refuses to run before a load. Sealed passwords pass through here: opened on load,
 * and on save either sealed anew or written back as they were.
 */
#include "store/settings.h"

#include <utility>
#include <vector>

#include "platform/current_folder.h"
#include "store/provider_secret.h"
#include "store/provider_target.h"
#include "store/store_keys.h"
#include "store/text.h"

namespace postbox {

namespace {

std::optional<ConfigKey> openOrCreate(ConfigStore& store, const char* path)
{
    // Opening comes first so that an existing key is used as it is; the result is empty when
    // creating fails too.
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
    // The caller gets the fallback even when nothing is written; the false result is what later
    // tells save that the store lacks the value.
    into = fallback;
    // A value that could not be read back is not written.
    return missing == MissingValues::Write && keys::fitsTextValue(fallback) && key.writeText(name, fallback);
}

// Reads the provider values that are there; missing ones stay empty and are
// not written, so a gateway that never collects never has them.
void loadProvider(const ConfigKey& postKey, GatewaySettings& settings)
{
    // Cleared first, so that a second load into the same object cannot keep the password or trust
    // of the earlier one.
    settings.provider = {};
    settings.providerStored = false;
    settings.providerProblem.clear();
    ProviderCredentials& p = settings.provider;
    for (const auto& [name, value] : {std::pair{kProviderCaFileValue, &p.caFile},
                                      {kProviderFingerprintValue, &p.fingerprint},
                                      {kProviderPasswordValue, &p.storedSealed}}) {
        if (auto text = postKey.readText(name, keys::kTextCapacity)) {
            *value = *text;
            // A value stored as empty text counts as well, which keeps cleared values being
            // written by later saves.
            settings.providerStored = true;
        }
    }
    if (p.storedSealed.empty())
        return;
    std::string error;
    // When opening fails, storedSealed stays filled and password empty, so a later save writes the
    // same sealed text back instead of losing it.
    if (auto password = openSecret(postKey.store().path(), p.storedSealed, error))
        p.password = std::move(*password);
    else
        settings.providerProblem = error;
}

// The provider values as they are to be written: a password to remember
// sealed, else the stored one as it is. One that cannot be sealed is left
// out (the store keeps its value), with passwordProblem saying why.
std::vector<std::pair<const char*, std::string>> providerValues(const GatewaySettings& settings,
                                                                const ConfigKey& postKey,
                                                                std::string& passwordProblem)
{
    const ProviderCredentials& p = settings.provider;
    // Written once any is set, and then always (cleared ones empty).
    bool stored = settings.providerStored;
    // The store is asked again, so values that reached it after the load count too.
    for (const char* name : {kProviderPasswordValue, kProviderCaFileValue, kProviderFingerprintValue})
        stored = stored || postKey.readText(name, keys::kTextCapacity).has_value();
    if (!stored && !p.hasPassword() && p.caFile.empty() && p.fingerprint.empty())
        return {};
    const std::string& storePath = postKey.store().path();
    // The password is added last, so the early return below can leave it out and still hand back
    // the other two.
    std::vector<std::pair<const char*, std::string>> values = {{kProviderCaFileValue, p.caFile},
                                                               {kProviderFingerprintValue, p.fingerprint}};
    std::string sealed = p.storedSealed;
    // Without rememberPassword, a password held in memory is not written; the sealed text from the
    // load goes back instead.
    if (p.rememberPassword && !p.password.empty()) {
        std::string error;
        auto made = sealSecret(storePath, p.password, error);
        if (!made) {
            passwordProblem = "the provider password could not be saved: it could not be sealed: " + error;
            return values;
        }
        sealed = std::move(*made);
    }
    values.emplace_back(kProviderPasswordValue, std::move(sealed));
    return values;
}

}  // namespace

StoredPorts loadStoredPorts(const ConfigKey& postKey)
{
    StoredPorts ports;
    for (const auto& [name, port] : {std::pair{keys::kImapPort, &ports.imap}, {keys::kImapsPort, &ports.imaps}}) {
        const auto number = postKey.readNumber(name);
        // Checked before the cast, which would otherwise wrap: 70000 would turn into port 4464.
        // Such a number leaves the port unset and adds a problem line.
        if (number && *number <= 65535)
            *port = static_cast<std::uint16_t>(*number);
        else if (number)
            ports.problems.push_back(std::string("the store's \"") + name + "\" value " + std::to_string(*number) +
                                     " is no port number; it is not used");
    }
    return ports;
}

StoredPorts loadStoredPorts(ConfigStore& store)
{
    auto postKey = store.openKey(keys::kPostKey);
    return postKey ? loadStoredPorts(*postKey) : StoredPorts{};
}

void GatewaySettings::load(const ConfigKey& postKey, const StoreDefaults& defaults, MissingValues missing)
{
    // The stored flags start out true and are lowered below for values the store turns out not to
    // hold.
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
        // Reads the value a second time, finds it missing again and so writes the current folder.
        // If that write fails, the folder is still used in memory but not marked as stored.
        mailboxPathStored = readOrDefault(postKey, keys::kMailboxPath, currentFolder(), missing, mailboxPath);
    } else {
        mailboxPath.clear();
        mailboxPathStored = false;
    }
    loaded_.mailServerStored = readOrDefault(postKey, keys::kMailServer, defaults.mailServer, missing, mailServer);
    loaded_.hostNameStored = readOrDefault(postKey, keys::kHostName, defaults.hostName, missing, hostName);
    // Taken after the defaults are filled in, so an untouched default counts as unchanged when
    // saving.
    loaded_.nextMailFile = nextMailFile;
    loaded_.mailServer = mailServer;
    loaded_.hostName = hostName;
    ports = loadStoredPorts(postKey);
    loadProvider(postKey, *this);
    loadProviderList(postKey, *this);
    loaded = true;
}

std::string GatewaySettings::providerWarning(const std::string& storePath) const
{
    // A password given since the load replaces the one that could not be opened, so there is
    // nothing left to warn about.
    if (providerProblem.empty() || !provider.password.empty())
        return {};
    return "Warning: the stored provider password cannot be unsealed with the key file " + secretKeyPath(storePath) +
           " (" + providerProblem + "); it is kept as it is until a new one is given";
}

bool GatewaySettings::save(ConfigStore& store, std::string* message, std::string* passwordProblem) const
{
    if (!loaded)
        return false;
    auto postKey = openOrCreate(store, keys::kPostKey);
    if (!postKey) {
        if (message)
            *message = kStoreKeysFailedMessage;
        return false;
    }
    // Lengths are checked before the transaction begins, so a value too long to be read back stops
    // the save before anything is written.
    for (const auto& [name, value] : {std::pair{keys::kMailServer, &mailServer}, {keys::kHostName, &hostName}}) {
        if (!keys::fitsTextValue(*value)) {
            if (message)
                *message = keys::tooLongValueText(name);
            return false;
        }
    }
    std::string sealProblem;
    const auto provider = providerValues(*this, *postKey, sealProblem);
    // Set even when empty, which clears old text from the caller and lets the test after the
    // commit see whether this account had a problem.
    if (passwordProblem)
        *passwordProblem = sealProblem;
    for (const auto& [name, value] : provider) {
        if (!keys::fitsTextValue(value)) {
            if (message)
                *message = keys::tooLongValueText(name);
            return false;
        }
    }
    // A counter missing under MissingValues::Leave loads as 1 and is not stored: saving it as 1
    // skips the write, saving it as 2 writes it. One the store held is written even when
    // unchanged.
    const bool writeCounter = loaded_.nextMailFileStored || nextMailFile != loaded_.nextMailFile;
    const bool writeServer = loaded_.mailServerStored || mailServer != loaded_.mailServer;
    const bool writeHost = loaded_.hostNameStored || hostName != loaded_.hostName;
    // All or none: a store that cannot take them must not pass for saved.
    ConfigStore::Transaction transaction(store);
    // The first failed step makes written false, and each later step, the commit included, is then
    // skipped.
    bool written = transaction.active() &&
                   (!writeCounter || postKey->writeNumber(keys::kNextMailFile, nextMailFile)) &&
                   (!writeServer || postKey->writeText(keys::kMailServer, mailServer)) &&
                   (!writeHost || postKey->writeText(keys::kHostName, hostName));
    for (const auto& [name, value] : provider)
        written = written && postKey->writeText(name, value);
    std::string listMessage, listPasswordProblem;
    written = written && saveProviderList(store, *postKey, *this, listMessage, listPasswordProblem);
    written = written && transaction.commit();
    // The first account's sealing problem takes precedence; one from the other accounts is passed
    // on when there is none.
    if (passwordProblem && passwordProblem->empty())
        *passwordProblem = listPasswordProblem;
    if (!written && message)
        *message = listMessage.empty() ? "the settings could not be written to the store" : listMessage;
    return written;
}

bool GatewaySettings::storeMailboxPath(ConfigStore& store, const std::string& folder)
{
    if (!keys::fitsTextValue(folder))
        return false;
    auto postKey = openOrCreate(store, keys::kPostKey);
    if (!postKey || !postKey->writeText(keys::kMailboxPath, folder))
        return false;
    // Changed after the write succeeds, so a failure leaves the object as it was.
    mailboxPath = folder;
    mailboxPathStored = true;
    return true;
}

bool isSameProvider(const std::string& mailServer, const std::string& hostName, const std::string& newMailServer,
                    const std::string& newHostName)
{
    if (hostName != newHostName)
        return false;
    // Compared as text first, so two identical values match even if neither can be parsed.
    if (mailServer == newMailServer)
        return true;
    std::string error;
    // If either value fails to parse, the pair counts as different. With finger's default port,
    // "mail.example" and "MAIL.example:79" are the same provider.
    const auto before = parseProviderTarget(mailServer, error);
    const auto after = parseProviderTarget(newMailServer, error);
    // Host names are the same in any case.
    return before && after && before->kind == after->kind && upperCase(before->host) == upperCase(after->host) &&
           before->port == after->port;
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
    // An incomplete directory does not end the load; the result is kept and returned once the
    // settings are read.
    const bool directoryComplete = directory.load(*usersKey, defaults);

    auto postKey = openOrCreate(store, keys::kPostKey);
    if (!postKey) {
        if (message)
            *message = kStoreKeysFailedMessage;
        return false;
    }
    settings.load(*postKey, defaults, missing);
    // Text already in message is kept; the directory's problem fills it only when it is empty.
    if (message && message->empty())
        *message = directory.problem();
    return directoryComplete;
}

}  // namespace postbox
