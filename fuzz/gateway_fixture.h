#pragma once
// A gateway for the session targets: a real store in the scratch folder, loaded
// into a ServerContext the way the service loads it, with the mailbox folder
// beside it. Postboxes: "anyone" (the default, no password), "sales" (no
// password) and "secret" (password "letmein", hashed at the cheapest setting so
// that a PASS costs microseconds).

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <tuple>
#include <vector>

#include "fuzz/fault_injection.h"
#include "fuzz/fuzz_support.h"
#include "platform/file.h"
#include "core/server_context.h"
#include "store/index_log.h"
#include "store/settings.h"
#include "store/store_keys.h"

namespace postbox::fuzz {

// The largest message the session targets' gateway takes.
inline constexpr std::size_t kFuzzMaxMessageSize = 1024;

class IgnoreNotifications : public NotificationConsumer {
public:
    void onLog(const std::string&) override {}
    void onMailAdded(Postbox&, const std::string&) override {}
    void onPostboxChanged(Postbox&) override {}
    bool readsPostboxes() const override { return false; }
};

class GatewayFixture {
public:
    GatewayFixture()
    {
        const std::string& root = ScratchFolder::path();
        mailFolder_ = root + "/mail";
        FUZZ_CHECK(makeFolders(mailFolder_));
        store_ = ConfigStore::open(root + "/store.sqlite");
        FUZZ_CHECK(store_ != nullptr);

        auto users = store_->createKey(keys::kUsersKey);
        FUZZ_CHECK(users.has_value());
        // The default postbox is stored like the automatic one, with its index
        // here rather than in the current folder (libFuzzer reads its corpus
        // through relative paths, so the process never changes folder).
        addPostbox(*users, "anyone", "", root + "/10000", true);
        addPostbox(*users, "sales", "", root + "/sales.box");
        addPostbox(*users, "secret", cheapHash("letmein"), root + "/secret.box");

        StoreDefaults defaults;
        FUZZ_CHECK(loadStore(*store_, context_.settings(), context_.directory(), defaults));
        context_.settings().mailboxPath = mailFolder_;
        FUZZ_CHECK(context_.directory().defaultPostbox() != nullptr);
    }

    ServerContext& context() { return context_; }
    PostboxDirectory& directory() { return context_.directory(); }
    const std::string& mailFolder() const { return mailFolder_; }

    void drainNotifications()
    {
        IgnoreNotifications consumer;
        context_.drainNotifications(consumer);
    }

    // The directory lock must be free once a session has ended: another thread
    // has to get it at once.
    void checkLockFree()
    {
        std::atomic<bool> got{false};
        std::thread other([&] {
            DirectoryGuard guard(context_);
            got = true;
        });
        for (int i = 0; i < 5000 && !got; ++i)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (!got)
            failCheck("the directory lock is still held after the session", __FILE__, __LINE__);
        other.join();
    }

    // Every postbox is out of its session, and (unless a file operation was made
    // to fail) its index file and index log read back as the entries in memory
    // that are not Deleted. Without a log the order is the reverse (loading
    // reverses the index's order); entries from a log come back as they were
    // added, so with one only the entries themselves are compared.
    void checkPostboxes(bool indexesSaved)
    {
        for (const auto& [key, postbox] : directory().postboxes()) {
            FUZZ_CHECK(!postbox->inSession());
            if (!indexesSaved)
                continue;
            std::vector<MailEntry> kept;
            for (const auto& entry : postbox->entries())
                if (entry.state != MailEntryState::Deleted)
                    kept.insert(kept.begin(), entry);
            Postbox reread(postbox->name(), "", "", "", postbox->indexPath());
            FUZZ_CHECK(reread.loadIndex());
            FUZZ_CHECK(reread.indexUsable());
            std::vector<MailEntry> found(reread.entries().begin(), reread.entries().end());
            FUZZ_CHECK(found.size() == kept.size());
            struct stat st {};
            if (::stat(indexLogPath(postbox->indexPath()).c_str(), &st) == 0) {
                auto order = [](const MailEntry& a, const MailEntry& b) {
                    return std::tie(a.mailFilePath, a.sender, a.receivedTime, a.state) <
                           std::tie(b.mailFilePath, b.sender, b.receivedTime, b.state);
                };
                std::sort(kept.begin(), kept.end(), order);
                std::sort(found.begin(), found.end(), order);
            }
            for (std::size_t i = 0; i < kept.size(); ++i) {
                FUZZ_CHECK(found[i].state == kept[i].state);
                FUZZ_CHECK(found[i].sender == kept[i].sender);
                FUZZ_CHECK(found[i].mailFilePath == kept[i].mailFilePath);
                FUZZ_CHECK(found[i].receivedTime == kept[i].receivedTime);
            }
        }
    }

private:
    static std::string cheapHash(const std::string& password)
    {
        FUZZ_CHECK(sodium_init() >= 0);
        char out[crypto_pwhash_STRBYTES];
        FUZZ_CHECK(crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_MIN,
                                     crypto_pwhash_MEMLIMIT_MIN) == 0);
        return out;
    }

    static void addPostbox(const ConfigKey& users, const std::string& name, const std::string& password,
                           const std::string& indexPath, bool isDefault = false)
    {
        auto key = users.createSubkey(name);
        FUZZ_CHECK(key.has_value());
        FUZZ_CHECK(key->writeText(keys::kPassword, password));
        FUZZ_CHECK(key->writeText(keys::kFullName, name + " box"));
        FUZZ_CHECK(key->writeText(keys::kEmailAddress, name + "@example.invalid"));
        FUZZ_CHECK(key->writeText(keys::kPoFile, indexPath));
        FUZZ_CHECK(key->writeText(keys::kDefaultPoBox, isDefault ? keys::kYes : keys::kNo));
    }

    // Limits small enough for the inputs to reach; no waits that would only
    // slow the dialogues down.
    static ServiceOptions options()
    {
        ServiceOptions options;
        options.maxMessageSize = kFuzzMaxMessageSize;
        options.minFreeSpace = 0;
        options.pop3LoginFailureDelay = std::chrono::milliseconds(0);
        return options;
    }

    std::string mailFolder_;
    std::shared_ptr<ConfigStore> store_;
    ServerContext context_{options()};
};

// Reads a whole file; none when it cannot be opened.
inline std::optional<std::string> fileContent(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file)
        return std::nullopt;
    std::string data;
    char buffer[8192];
    while (std::size_t n = file->read(buffer, sizeof buffer))
        data.append(buffer, n);
    return data;
}

// Plays one client dialogue against a session: input is what the client sends,
// with the failures to inject armed on the server's end while serve runs. The
// server's end is closed afterwards, as the listener does. Returns the replies.
template <typename Serve>
std::string runDialogue(std::string_view input, FaultPlan faults, Serve serve)
{
    SocketPair pair;
    ClientPeer peer(pair.client, input);
    armFaults(pair.server, faults);
    serve(pair.server);
    disarmFaults();
    pair.closeServer();
    peer.join();
    return peer.replies();
}

}  // namespace postbox::fuzz
