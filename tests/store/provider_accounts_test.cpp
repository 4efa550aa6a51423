// The list of provider accounts in the store: a store from before (one
// account under the Post key) reads as it did and is written back without
// new values; more accounts keep their order, passwords (sealed), trust,
// postbox and last collection across a save; a finger or ETRN setting is no
// account of the list.

#include <gtest/gtest.h>

#include "platform/config_store.h"
#include "store/provider_accounts.h"
#include "store/provider_secret.h"
#include "store/settings.h"
#include "store/store_keys.h"
#include "store_test_support.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

class ProviderAccounts : public ::testing::Test {
protected:
    ProviderAccounts() : store(ConfigStore::open(folder.file("store.sqlite"))) {}

    GatewaySettings loaded()
    {
        GatewaySettings settings;
        settings.load(*store->createKey(keys::kPostKey), defaults, MissingValues::Leave);
        return settings;
    }
    ConfigKey postKey() { return *store->createKey(keys::kPostKey); }

    static ProviderEntry entry(std::string url, std::string account, std::string postbox = {})
    {
        ProviderEntry e;
        e.mailServer = std::move(url);
        e.hostName = std::move(account);
        e.state.postbox = std::move(postbox);
        return e;
    }

    TempFolder folder;
    std::shared_ptr<ConfigStore> store;
    StoreDefaults defaults;
};

TEST_F(ProviderAccounts, AStoreFromBeforeReadsAsOneAccountAndGetsNoNewValues)
{
    std::string error;
    const auto sealed = sealSecret(store->path(), "fred's secret", error);
    ASSERT_TRUE(sealed) << error;
    ConfigKey post = postKey();
    ASSERT_TRUE(post.writeText(keys::kMailServer, "imaps://127.0.0.1:9993?keep=yes"));
    ASSERT_TRUE(post.writeText(keys::kHostName, "fred"));
    ASSERT_TRUE(post.writeText(kProviderPasswordValue, *sealed));
    ASSERT_TRUE(post.writeText(kProviderFingerprintValue, std::string(64, 'a')));

    GatewaySettings settings = loaded();
    const auto entries = providerEntries(settings);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].mailServer, "imaps://127.0.0.1:9993?keep=yes");
    EXPECT_EQ(entries[0].hostName, "fred");
    EXPECT_EQ(entries[0].credentials.password, "fred's secret");
    EXPECT_EQ(entries[0].credentials.fingerprint, std::string(64, 'a'));
    EXPECT_EQ(entries[0].state.postbox, "");
    EXPECT_EQ(entries[0].state.lastTime, "");

    ASSERT_TRUE(settings.save(*store));
    EXPECT_FALSE(store->openKey(kProvidersKey));
    for (const char* name : {kProviderPostboxValue, kProviderLastTimeValue, kProviderLastOutcomeValue})
        EXPECT_FALSE(postKey().readText(name, keys::kTextCapacity)) << name;
    EXPECT_EQ(loaded().provider.password, "fred's secret");

    // A finger or ETRN "Mail Server" collects nothing: no account of the list.
    for (const char* request : {"mail.example.net:2079", "etrn://127.0.0.1:2525"}) {
        settings.mailServer = request;
        EXPECT_TRUE(providerEntries(settings).empty()) << request;
        EXPECT_FALSE(findProviderEntry(settings, request, "fred")) << request;
    }
}

TEST_F(ProviderAccounts, MoreAccountsKeepOrderSecretsTrustPostboxAndLastCollection)
{
    GatewaySettings settings = loaded();
    settings.mailServer = "imaps://imap.example.net";
    settings.hostName = "fred";
    settings.provider.password = "fred pw";
    settings.providerState = {"Fred", "2026-12-26 08:00:00 UTC", "2 messages collected"};
    // Twelve more, so that "010" must sort after "009".
    for (int i = 0; i < 12; ++i) {
        ProviderEntry e = entry("pop3s://pop.example.net:" + std::to_string(9950 + i), "user" + std::to_string(i),
                                i % 2 ? "Maria" : "");
        e.credentials.password = "pw " + std::to_string(i);
        if (i == 3)
            e.credentials.caFile = "/etc/ssl/provider.pem";
        if (i == 4)
            e.credentials.fingerprint = std::string(64, 'b');
        if (i == 5)
            e.state = {"Maria", "2026-12-26 08:01:00 UTC", "failed: the login was refused"};
        settings.moreProviders.push_back(e);
    }
    ASSERT_TRUE(settings.save(*store));
    const std::string database = readBytes(store->path());
    for (const char* secret : {"fred pw", "pw 0", "pw 11"})
        EXPECT_EQ(database.find(secret), std::string::npos) << secret;

    GatewaySettings reread = loaded();
    const auto entries = providerEntries(reread);
    ASSERT_EQ(entries.size(), 13u);
    EXPECT_EQ(entries[0].credentials.password, "fred pw");
    EXPECT_EQ(entries[0].state.postbox, "Fred");
    EXPECT_EQ(entries[0].state.lastOutcome, "2 messages collected");
    for (int i = 0; i < 12; ++i) {
        const ProviderEntry& e = entries[i + 1];
        EXPECT_EQ(e.hostName, "user" + std::to_string(i));
        EXPECT_EQ(e.credentials.password, "pw " + std::to_string(i));
        EXPECT_EQ(e.state.postbox, i % 2 ? "Maria" : "");
        EXPECT_EQ(e.problem, "");
    }
    EXPECT_EQ(entries[4].credentials.caFile, "/etc/ssl/provider.pem");
    EXPECT_EQ(entries[5].credentials.fingerprint, std::string(64, 'b'));
    EXPECT_EQ(entries[6].state.lastOutcome, "failed: the login was refused");

    // The same server and account, as any case of the host and with other options.
    EXPECT_EQ(findProviderEntry(reread, "IMAPS://IMAP.example.net:993?keep=yes", "fred"), 0u);
    EXPECT_EQ(findProviderEntry(reread, "pop3s://pop.example.net:9952", "user2"), 3u);
    EXPECT_FALSE(findProviderEntry(reread, "pop3s://pop.example.net:9952", "user3"));
    EXPECT_FALSE(findProviderEntry(reread, "pop3s://pop.example.net:9953", "user2"));
    // Postbox names compare as the directory compares them.
    const auto maria = entryDeliveringTo(reread, "MARIA");
    ASSERT_TRUE(maria);
    EXPECT_EQ(maria->hostName, "user1");
    EXPECT_FALSE(entryDeliveringTo(reread, "anyone"));

    // Taking accounts out leaves no subkey of theirs behind; a password for
    // this run only keeps the stored one.
    reread.moreProviders.erase(reread.moreProviders.begin() + 1, reread.moreProviders.end());
    reread.moreProviders[0].credentials.give("typed once", false);
    ASSERT_TRUE(reread.save(*store));
    EXPECT_EQ(store->openKey(kProvidersKey)->subkeyNames(), std::vector<std::string>{"001"});
    const auto after = providerEntries(loaded());
    ASSERT_EQ(after.size(), 2u);
    EXPECT_EQ(after[1].credentials.password, "pw 0");

    // A key file that does not open a password is said, and the sealed text kept.
    ASSERT_EQ(::unlink(secretKeyPath(store->path()).c_str()), 0);
    GatewaySettings keyless = loaded();
    ASSERT_EQ(keyless.moreProviders.size(), 1u);
    EXPECT_EQ(keyless.moreProviders[0].credentials.password, "");
    EXPECT_NE(keyless.moreProviders[0].problem.find("cannot be read"), std::string::npos);
    const auto sealedBefore =
        store->openKey(kProvidersKey)->openSubkey("001")->readText(kProviderPasswordValue, keys::kTextCapacity);
    ASSERT_TRUE(keyless.save(*store));
    EXPECT_EQ(store->openKey(kProvidersKey)->openSubkey("001")->readText(kProviderPasswordValue, keys::kTextCapacity),
              sealedBefore);
}

}  // namespace
