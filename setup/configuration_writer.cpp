/*
 * Replaces the gateway's configuration in the store. The password is hashed first; then the store
 * is opened, and old keys are deleted and new ones written inside one transaction. A failed create
 * or write returns false before the commit, so the store keeps what it held. Deleting comes before
 * creating, because values from an earlier setup would otherwise stay beside the new ones.
 */
#include "setup/configuration_writer.h"

#include <new>

#include "platform/config_store.h"
#include "store/password.h"
#include "store/provider_accounts.h"
#include "store/store_keys.h"

namespace postbox::setup {

namespace {

// The key above Post and Users.
std::string productKey()
{
    const std::string post = keys::kPostKey;
    return post.substr(0, post.rfind('\\'));
}

std::string leafName(const char* path)
{
    const std::string text = path;
    // "A\B\Post" gives "Post"; a path without a backslash comes back whole, since npos + 1 is 0.
    return text.substr(text.rfind('\\') + 1);
}

bool writeText(const ConfigKey& key, const char* name, const std::string& text)
{
    return key.writeValue(name, kValueText, text + '\0');
}

bool writeKeys(ConfigStore& store, const SetupSettings& settings, const std::string& passwordHash)
{
    ConfigStore::Transaction transaction(store);
    if (!transaction.active())
        return false;
    // No product key means there is nothing to delete, which is no failure.
    if (auto product = store.openKey(productKey())) {
        product->deleteSubkey(leafName(keys::kPostKey));
        product->deleteSubkey(leafName(keys::kUsersKey));
    }
    auto post = store.createKey(keys::kPostKey);
    if (!post || !writeText(*post, keys::kHostName, settings.accountName) ||
        !writeText(*post, keys::kMailServer, settings.mailServer))
        return false;
    // A port that is not set gets no value at all, rather than a zero.
    for (const auto& [name, port] : {std::pair{keys::kImapPort, settings.imapPort},
                                     {keys::kImapsPort, settings.imapsPort}})
        if (port && !post->writeNumber(name, *port))
            return false;
    // With five old providers and two new ones, the surplus keys would otherwise remain.
    if (auto providers = store.openKey(kProvidersKey))
        for (const std::string& name : providers->subkeyNames())
            providers->deleteSubkey(name);
    for (std::size_t i = 0; i < settings.moreProviders.size(); ++i) {
        const ProviderAnswer& provider = settings.moreProviders[i];
        auto key = store.createKey(std::string(kProvidersKey) + "\\" + providerSubkeyName(i));
        if (!key || !writeText(*key, keys::kMailServer, provider.url) ||
            !writeText(*key, keys::kHostName, provider.account) ||
            !writeText(*key, kProviderPostboxValue, provider.postbox))
            return false;
    }
    auto postbox = store.createKey(std::string(keys::kUsersKey) + "\\" + settings.postboxName);
    if (!postbox || !writeText(*postbox, keys::kDefaultPoBox, keys::kYes) ||
        !writeText(*postbox, keys::kPoFile, settings.installFolder + "/" + settings.postboxName + ".box") ||
        !writeText(*postbox, keys::kPassword, passwordHash) || !writeText(*postbox, keys::kFullName, "") ||
        !writeText(*postbox, keys::kEmailAddress, ""))
        return false;
    return transaction.commit();
}

}  // namespace

ConfigurationResult writeConfiguration(const std::string& storePath, const SetupSettings& settings,
                                       const StoreLock&)
{
    // Hashing comes before the store is opened, so running out of memory here leaves the store
    // untouched.
    std::string passwordHash;
    try {
        if (!settings.password.empty())
            passwordHash = hashPassword(settings.password);
    } catch (const std::bad_alloc&) {
        return ConfigurationResult::NoMemory;
    }
    auto store = ConfigStore::open(storePath);
    // NoStore covers a store that cannot be opened as well as a failed write or commit.
    if (!store || !writeKeys(*store, settings, passwordHash))
        return ConfigurationResult::NoStore;
    return ConfigurationResult::Written;
}

}  // namespace postbox::setup
