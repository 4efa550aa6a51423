#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/gateway_service.h"
#include "protocol/workers.h"
#include "core/server_context.h"
#include "store/store_keys.h"
#include "support/temp_folder.h"

using namespace postbox;
using namespace std::chrono_literals;
using postbox::testing::TempFolder;

namespace {

struct Recorder : NotificationConsumer {
    std::vector<std::string> seen;
    void onLog(const std::string& text) override { seen.push_back("log:" + text); }
    void onMailAdded(Postbox& p) override { seen.push_back("mail:" + p.name()); }
    void onPostboxChanged(Postbox& p) override { seen.push_back("changed:" + p.name()); }
};


}  // namespace

TEST(AutoResetEvent, ASetIsConsumedByExactlyOneWait)
{
    AutoResetEvent event;
    EXPECT_FALSE(event.wait(0ms));
    event.set();
    event.set();  // a set on a set event stays one signal
    EXPECT_TRUE(event.wait(0ms));
    EXPECT_FALSE(event.wait(10ms));

    AutoResetEvent initiallySet(true);
    EXPECT_TRUE(initiallySet.tryConsume());
    EXPECT_FALSE(initiallySet.tryConsume());
}

TEST(AutoResetEvent, OneSetReleasesOneOfTwoWaiters)
{
    AutoResetEvent event;
    std::atomic<int> released{0};
    auto waiter = [&] {
        if (event.wait(500ms))
            ++released;
    };
    std::thread a(waiter), b(waiter);
    event.set();
    a.join();
    b.join();
    EXPECT_EQ(released.load(), 1);
}

TEST(DirectoryLock, IsReentrantAndExcludesOtherThreads)
{
    ServerContext context;
    std::atomic<bool> otherGotIt{false};
    std::thread other;
    {
        DirectoryGuard outer(context);
        DirectoryGuard inner(context);  // the same thread enters again at once
        other = std::thread([&] {
            DirectoryGuard guard(context);
            otherGotIt = true;
        });
        inner.release();
        std::this_thread::sleep_for(50ms);
        EXPECT_FALSE(otherGotIt.load()) << "the outer guard still holds the lock";
    }
    other.join();
    EXPECT_TRUE(otherGotIt.load());
}

TEST(Notifications, AreHandledInOrderAndKeepTheirPostboxAlive)
{
    ServerContext context;
    auto& directory = context.directory();
    auto fred = directory.createPostbox("fred", "", "", "", "/nonexistent/fred.box");
    ASSERT_TRUE(fred);
    std::weak_ptr<Postbox> watch = fred;

    context.log("first");
    context.notify(NotifyMailAdded, fred);
    context.notify(99, "ignored");
    context.notify(NotifyPostboxChanged, fred);
    context.log("last");
    // Removed from the directory while still named by queued notifications.
    ASSERT_TRUE(directory.removePostbox(fred.get()));
    fred.reset();
    EXPECT_FALSE(watch.expired());

    Recorder recorder;
    EXPECT_EQ(context.drainNotifications(recorder), 5u);
    EXPECT_EQ(recorder.seen,
              (std::vector<std::string>{"log:first", "mail:fred", "changed:fred", "log:last"}));
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(context.drainNotifications(recorder), 0u);
}

TEST(GatewayService, ShutdownStopsTheServersAndSavesTheStore)
{
    TempFolder folder;
    auto store = ConfigStore::open(folder.path() + "/store.sqlite");
    ASSERT_TRUE(store);
    ServiceOptions options;
    options.listenAddress = "127.0.0.1";
    options.smtpPort = 0;  // any free port
    options.pop3Port = 0;
    ServerContext context(options);
    {
        GatewayService service(context, store, gatewayWorkers());
        std::string message;
        ASSERT_TRUE(service.loadStore(StoreDefaults{}, message)) << message;
        context.settings().nextMailFile = 42;
        context.setFingerTarget("mail.example.test", "office");
        service.startServers();
        ASSERT_TRUE(service.shutdown(message)) << message;
    }
    auto post = store->openKey(keys::kPostKey);
    ASSERT_TRUE(post);
    EXPECT_EQ(post->readNumber(keys::kNextMailFile), 42u);
    EXPECT_EQ(post->readText(keys::kMailServer, keys::kTextCapacity), "mail.example.test");
    EXPECT_EQ(post->readText(keys::kHostName, keys::kTextCapacity), "office");
}
