// The provider account's password in the store: sealed with the key file
// beside the store (made 0600 at the first seal), never in clear text in the
// database file, refused when the key or the text is not the one it was
// sealed with; and the provider values written only once any is set.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/config_store.h"
#include "store/provider_secret.h"
#include "store/settings.h"
#include "store/store_keys.h"
#include "store_test_support.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

const std::string kSecret = "s3cret pass\xc3\xa9 word";

TEST(ProviderSecret, SealsWithAPrivateKeyFileAndRefusesAnyOtherKeyOrText)
{
    TempFolder folder;
    const std::string store = folder.file("store.sqlite");
    std::string error;
    auto sealed = sealSecret(store, kSecret, error);
    ASSERT_TRUE(sealed) << error;
    EXPECT_EQ(sealed->rfind("sealed1:", 0), 0u);
    EXPECT_EQ(sealed->find("s3cret"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(::stat(secretKeyPath(store).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 32);

    // The same secret seals differently each time (a fresh nonce), with the same key.
    auto again = sealSecret(store, kSecret, error);
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *sealed);
    EXPECT_EQ(openSecret(store, *sealed, error), kSecret);
    EXPECT_EQ(openSecret(store, *again, error), kSecret);
    EXPECT_EQ(openSecret(store, *sealSecret(store, "", error), error), "");

    struct Bad {
        const char* what;
        std::string text;
        const char* reason;
    };
    std::string flipped = *sealed;
    flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
    const Bad bad[] = {
        {"clear text", kSecret, "is not sealed"},
        {"not base64", "sealed1:***", "is damaged"},
        {"too short", "sealed1:AAAA", "is damaged"},
        {"changed", flipped, "does not open with"},
    };
    for (const Bad& b : bad) {
        error.clear();
        EXPECT_FALSE(openSecret(store, b.text, error)) << b.what;
        EXPECT_NE(error.find(b.reason), std::string::npos) << b.what << ": " << error;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << b.what;
    }

    // Another store's key (or none) does not open it.
    const std::string other = folder.file("other.sqlite");
    EXPECT_FALSE(openSecret(other, *sealed, error));
    EXPECT_NE(error.find("cannot be read"), std::string::npos) << error;
    ASSERT_TRUE(sealSecret(other, "x", error));
    EXPECT_FALSE(openSecret(other, *sealed, error));
    EXPECT_NE(error.find("does not open with"), std::string::npos) << error;

    // A damaged key file is refused, never replaced.
    writeBytes(secretKeyPath(other), "short");
    EXPECT_FALSE(sealSecret(other, "x", error));
    EXPECT_NE(error.find("is not a key"), std::string::npos) << error;
    EXPECT_EQ(readBytes(secretKeyPath(other)), "short");
}

class ProviderSettings : public ::testing::Test {
protected:
    ProviderSettings() : store(ConfigStore::open(folder.file("store.sqlite"))) {}

    GatewaySettings loaded()
    {
        GatewaySettings settings;
        settings.load(*store->createKey(keys::kPostKey), defaults);
        return settings;
    }
    std::optional<std::string> value(const char* name)
    {
        return store->createKey(keys::kPostKey)->readText(name, keys::kTextCapacity);
    }

    TempFolder folder;
    std::shared_ptr<ConfigStore> store;
    StoreDefaults defaults;
};

TEST_F(ProviderSettings, WrittenOnlyOnceSetAndThePasswordNeverInClear)
{
    GatewaySettings settings = loaded();
    ASSERT_TRUE(settings.save(*store));
    EXPECT_FALSE(value(kProviderPasswordValue));
    EXPECT_FALSE(value(kProviderCaFileValue));
    EXPECT_FALSE(value(kProviderFingerprintValue));
    EXPECT_FALSE(exists(secretKeyPath(store->path())));

    settings.provider.password = kSecret;
    settings.provider.caFile = "/etc/provider-ca.pem";
    ASSERT_TRUE(settings.save(*store));
    EXPECT_EQ(value(kProviderCaFileValue), "/etc/provider-ca.pem");
    EXPECT_EQ(value(kProviderFingerprintValue), "");
    ASSERT_TRUE(value(kProviderPasswordValue));
    EXPECT_EQ(value(kProviderPasswordValue)->rfind("sealed1:", 0), 0u);
    EXPECT_EQ(readBytes(store->path()).find("s3cret"), std::string::npos);

    GatewaySettings reread = loaded();
    EXPECT_EQ(reread.provider.password, kSecret);
    EXPECT_EQ(reread.provider.caFile, "/etc/provider-ca.pem");
    EXPECT_EQ(reread.providerProblem, "");

    // A password typed for this run only leaves the stored one as it was.
    const auto storedBefore = value(kProviderPasswordValue);
    reread.provider.password = "typed once";
    reread.provider.rememberPassword = false;
    ASSERT_TRUE(reread.save(*store));
    EXPECT_EQ(value(kProviderPasswordValue), storedBefore);
    EXPECT_EQ(loaded().provider.password, kSecret);

    // Cleared values are written empty; a missing key file is reported, not guessed.
    GatewaySettings cleared = loaded();
    cleared.provider = {};
    ASSERT_TRUE(cleared.save(*store));
    EXPECT_EQ(value(kProviderPasswordValue), "");
    EXPECT_EQ(value(kProviderCaFileValue), "");
    settings.provider.password = kSecret;
    ASSERT_TRUE(settings.save(*store));
    ASSERT_EQ(::unlink(secretKeyPath(store->path()).c_str()), 0);
    GatewaySettings keyless = loaded();
    EXPECT_EQ(keyless.provider.password, "");
    EXPECT_NE(keyless.providerProblem.find("cannot be read"), std::string::npos) << keyless.providerProblem;
    // Saving then keeps the sealed text: the key file may come back from a backup.
    const auto sealedBefore = value(kProviderPasswordValue);
    ASSERT_TRUE(keyless.save(*store));
    EXPECT_EQ(value(kProviderPasswordValue), sealedBefore);
}

}  // namespace
