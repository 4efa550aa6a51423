// The subcommands as a running gateway carries them out for its control
// socket's clients: what they do to the provider password the store holds,
// what a request with NUL or control bytes gets, and what a change of
// provider forgets.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/gateway_service.h"
#include "core/server_context.h"
#include "shell/admin.h"
#include "store/password_rule.h"
#include "store/postbox_name.h"
#include "store/provider_secret.h"
#include "store/settings.h"
#include "store/store_keys.h"
#include "support/temp_folder.h"

using namespace postbox;
using postbox::testing::TempFolder;

namespace {

// Calls runAdminOnGateway directly on a gateway built in the test process, with no socket between
// them. All gateways of one test share the fixture's store, so what one saves at its shutdown the
// next one loads. The tests damage or replace the key file beside the store, send requests, and
// compare the replies and log lines with the values read straight from the store. That shows both
// what the gateway reports and what it really left on disk.
constexpr const char* kSecret = "provider s3cret";

// Keeps the log texts and drops the other notifications.
struct LogLines : NotificationConsumer {
    std::vector<std::string> seen;
    void onLog(const std::string& text) override { seen.push_back(text); }
    void onMailAdded(Postbox&, const std::string&) override {}
    void onPostboxChanged(Postbox&) override {}
    bool readsPostboxes() const override { return false; }
    bool anyStartsWith(const std::string& start) const
    {
        // rfind with position 0 can match only at the very start of the line, so this is a prefix
        // test and does not search the rest.
        for (const auto& line : seen)
            if (line.rfind(start, 0) == 0)
                return true;
        return false;
    }
};

// A gateway on the store, loaded as its start loads it, without servers.
struct RunningGateway {
    explicit RunningGateway(const std::shared_ptr<ConfigStore>& store)
        : store_(store), service(context, store, WorkerEntries{})
    {
        std::string message;
        // A constructor cannot return the result, so it is kept in loaded for start() to check.
        loaded = service.loadStore(StoreDefaults{}, message);
    }
    AdminReply request(AdminRequest request) { return runAdminOnGateway(context, *store(), request); }
    ConfigStore* store() { return store_.get(); }
    std::vector<std::string> log()
    {
        LogLines lines;
        context.drainNotifications(lines);
        return lines.seen;
    }

    // Declared before service, which is constructed with it. Members are built in this order and
    // destroyed in reverse, so the context outlives the service.
    ServerContext context;
    std::shared_ptr<ConfigStore> store_;
    GatewayService service;
    bool loaded = false;
};

class AdminOnGateway : public ::testing::Test {
protected:
    AdminOnGateway() : store(ConfigStore::open(folder.file("store.sqlite"))) {}

    std::unique_ptr<RunningGateway> start()
    {
        auto gateway = std::make_unique<RunningGateway>(store);
        // EXPECT rather than ASSERT, because ASSERT_TRUE returns without a value and cannot be
        // used in a function that returns one.
        EXPECT_TRUE(gateway->loaded);
        return gateway;
    }
    std::optional<std::string> value(const char* name)
    {
        return store->createKey(keys::kPostKey)->readText(name, keys::kTextCapacity);
    }
    std::string keyPath() const { return secretKeyPath(store->path()); }
    void writeKey(const std::string& bytes)
    {
        // The stream is a temporary, closed at the end of this statement, so the bytes are in the
        // file before a gateway next reads it. Truncating leaves nothing of a longer old key.
        std::ofstream(keyPath(), std::ios::binary | std::ios::trunc) << bytes;
    }
    std::string readKey()
    {
        std::ifstream in(keyPath(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    // The provider's password stored, sealed with a key made for it.
    void storePassword()
    {
        auto gateway = start();
        gateway->context.setFingerTarget("imaps://imap.provider.example", "office");
        gateway->context.setProviderPassword(kSecret, true);
        std::string message;
        // The stored value is looked for only after the shutdown has saved the gateway's state.
        ASSERT_TRUE(gateway->service.shutdown(message)) << message;
        ASSERT_TRUE(value(kProviderPasswordValue));
    }

    // Declared before store, whose initialiser needs its path. In reverse order, the store is let
    // go before the folder.
    TempFolder folder;
    std::shared_ptr<ConfigStore> store;
};

TEST_F(AdminOnGateway, AStoredPasswordThatCannotBeUnsealedOutlivesEverySubcommand)
{
    storePassword();
    // The good key is kept to be put back at the end, and the sealed text to be compared after
    // each kind of damage.
    const std::string goodKey = readKey();
    const std::string sealed = *value(kProviderPasswordValue);
    struct Damage {
        const char* what;
        std::optional<std::string> key;  // none: the key file is gone
    };
    // The last key has the good key's length but other bytes, so checking the length alone would
    // not reveal it.
    const Damage damages[] = {
        {"key file gone", std::nullopt},
        {"key file junk", std::string("not a key\n")},
        {"another key", std::string(goodKey.size(), 'k')},
    };
    for (const Damage& damage : damages) {
        SCOPED_TRACE(damage.what);
        ::unlink(keyPath().c_str());
        // The old file was removed just above, so with no replacement the gateway starts without a
        // key file.
        if (damage.key)
            writeKey(*damage.key);
        {
            auto gateway = start();
            const auto started = gateway->log();
            ASSERT_FALSE(started.empty());
            // One warning for the start, not one for each attempt to use the password.
            EXPECT_EQ(started.size(), 1u);
            EXPECT_EQ(started[0].rfind("Warning: the stored provider password cannot be unsealed with the key file " +
                                           keyPath() + " (",
                                       0),
                      0u)
                << started[0];
            for (const char* subcommand : {"postboxes", "mail-server", "set-default"}) {
                AdminRequest request{subcommand, {}, {}, {}, {}, {}, {}};
                // set-default needs a postbox to name, and "anyone" is there from the start. The
                // other two run without arguments and only report.
                if (std::string(subcommand) == "set-default")
                    request.arguments = {"anyone"};
                const AdminReply reply = gateway->request(request);
                EXPECT_EQ(reply.status, 0) << subcommand << ": " << reply.err;
                if (std::string(subcommand) == "mail-server") {
                    EXPECT_NE(reply.out.find("Password: stored, but it cannot be unsealed here\n"), std::string::npos)
                        << reply.out;
                }
            }
            std::string message;
            ASSERT_TRUE(gateway->service.shutdown(message)) << message;
        }
        // Compared after the shutdown, which must not replace a password it could not read with an
        // empty or newly sealed one.
        EXPECT_EQ(value(kProviderPasswordValue), sealed);
    }
    // With its key back it opens as before.
    writeKey(goodKey);
    auto gateway = start();
    EXPECT_EQ(gateway->context.providerCredentials().password, kSecret);
    EXPECT_TRUE(gateway->log().empty());
}

TEST_F(AdminOnGateway, ABadKeyFileAtTheStopLosesOnlyThePasswordsSaving)
{
    storePassword();
    const std::string sealed = *value(kProviderPasswordValue);
    auto gateway = start();
    ASSERT_EQ(gateway->context.providerCredentials().password, kSecret);
    // The gateway has already unsealed the password into memory, so the bad key file matters only
    // when the shutdown tries to seal it again.
    writeKey("junk");
    // Two unrelated changes for the shutdown to save, to show that the failed sealing does not
    // hold them back.
    gateway->context.settings().nextMailFile = 42;
    gateway->context.setFingerTarget("imaps://imap.provider.example", "frontdesk");
    std::string message;
    EXPECT_TRUE(gateway->service.shutdown(message)) << message;
    EXPECT_EQ(store->createKey(keys::kPostKey)->readNumber(keys::kNextMailFile), 42u);
    EXPECT_EQ(value(keys::kHostName), "frontdesk");
    // The earlier sealed password stays in the store as it was, so the right key would still open
    // it.
    EXPECT_EQ(value(kProviderPasswordValue), sealed);
    LogLines lines;
    gateway->context.drainNotifications(lines);
    EXPECT_TRUE(lines.anyStartsWith("the provider password could not be saved: it could not be sealed: the key file " +
                                    keyPath()))
        << ::testing::PrintToString(lines.seen);
}

TEST_F(AdminOnGateway, NamesAndPasswordsWithControlBytesAreRefused)
{
    auto gateway = start();
    // Gives the postbox a known password, so the end of the test can tell that no refused request
    // changed it.
    ASSERT_EQ(gateway->request({"set-password", {"anyone"}, {}, {}, std::string("before"), {}, {}}).status, 0);
    struct Case {
        AdminRequest request;
        std::string refusal;
    };
    // The length is given because a literal converted without it would end at the NUL, leaving
    // just "a" and nothing to refuse.
    const std::string nul("a\0b", 3);
    // The fifth value of each request is the password. "a\x01" and "b" are separate literals
    // because a hex escape takes every hex digit that follows, so "\x01b" would be read as the
    // single byte 0x1b.
    const Case cases[] = {
        {{"add-postbox", {nul}, {}, {}, {}, {}, {}}, "NUL byte"},
        {{"add-postbox", {"a\x01" "b"}, {}, {}, {}, {}, {}}, kPostboxNameRule},
        {{"add-postbox", {"tab\there"}, {}, {}, {}, {}, {}}, kPostboxNameRule},
        {{"set-names", {"anyone"}, std::string("x\0y", 3), std::string("e"), {}, {}, {}}, "NUL byte"},
        {{"set-password", {"anyone"}, {}, {}, std::string("pa\0ss", 5), {}, {}}, kPasswordRule},
        {{"set-password", {"anyone"}, {}, {}, std::string("pa\x1bss"), {}, {}}, kPasswordRule},
        {{"set-password", {"anyone"}, {}, {}, std::string("pa\x7fss"), {}, {}}, kPasswordRule},
        {{"mail-server", {"imaps://imap.provider.example", "office"}, {}, {}, std::string("x\ny"), {}, {}},
         kPasswordRule},
    };
    for (const Case& c : cases) {
        const AdminReply reply = gateway->request(c.request);
        EXPECT_EQ(reply.status, 1) << c.refusal;
        EXPECT_NE(reply.err.find(c.refusal), std::string::npos) << reply.err;
    }
    // The exact listing shows that none of the three add-postbox requests left a postbox behind.
    const AdminReply listing = gateway->request({"postboxes", {}, {}, {}, {}, {}, {}});
    EXPECT_EQ(listing.out, "anyone (default) 0\n");
    EXPECT_TRUE(gateway->context.directory().find("anyone")->checkPassword("before"));
    // The mail-server request was refused for its password, and no part of that password may be
    // kept.
    EXPECT_FALSE(gateway->context.providerCredentials().hasPassword());
}

TEST_F(AdminOnGateway, AChangeOfProviderOrAccountForgetsItsPasswordAndTrust)
{
    const std::string fingerprint(64, 'A');
    struct Case {
        const char* mailServer;
        const char* account;
        bool forgets;
    };
    // The host is compared without regard to letter case, and a different mailbox or mode is still
    // the same provider. A changed host, port, protocol or account is not. The pop3s case names
    // port 993, the usual port of imaps, so there only the protocol differs.
    const Case cases[] = {
        {"imaps://imap.provider.example/Other?keep=yes", "office", false},  // mailbox and mode only
        {"imaps://IMAP.provider.example", "office", false},
        {"imaps://other.provider.example", "office", true},
        {"imaps://imap.provider.example:1993", "office", true},
        {"pop3s://imap.provider.example:993", "office", true},
        {"imaps://imap.provider.example", "frontdesk", true},
        {"imap.provider.example", "office", true},  // finger now
    };
    auto gateway = start();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mailServer) + " " + c.account);
        // Each round first sets the same provider with its password and fingerprint again, so no
        // case depends on what the one before it forgot.
        AdminRequest set{"mail-server", {"imaps://imap.provider.example", "office"}, {}, {}, std::string(kSecret),
                         {}, fingerprint};
        ASSERT_EQ(gateway->request(set).status, 0);
        // Brings neither a password nor a fingerprint, so whatever is left afterwards was kept
        // from the request before.
        const AdminReply reply = gateway->request({"mail-server", {c.mailServer, c.account}, {}, {}, {}, {}, {}});
        ASSERT_EQ(reply.status, 0) << reply.err;
        EXPECT_EQ(reply.out.find(kProviderForgotten) != std::string::npos, c.forgets) << reply.out;
        const ProviderCredentials kept = gateway->context.providerCredentials();
        EXPECT_EQ(kept.password.empty(), c.forgets);
        EXPECT_EQ(kept.fingerprint.empty(), c.forgets);
        // Saved at once: the store forgot them too.
        EXPECT_EQ(value(kProviderPasswordValue)->empty(), c.forgets);
        // The value is read through the optional, so a forgotten fingerprint is expected in the
        // store as empty text rather than as a missing value.
        EXPECT_EQ(value(kProviderFingerprintValue)->empty(), c.forgets);
    }
    // The new provider's password and trust given with the change are kept.
    const AdminReply both = gateway->request(
        {"mail-server", {"pop3s://pop.other.example", "office"}, {}, {}, std::string("new one"), {}, fingerprint});
    EXPECT_EQ(both.status, 0) << both.err;
    // The change of provider must not wipe the password and fingerprint that come in the same
    // request.
    EXPECT_EQ(gateway->context.providerCredentials().password, "new one");
    EXPECT_EQ(gateway->context.providerCredentials().fingerprint, fingerprint);
}

}  // namespace
