// A subcommand carried out by the running gateway: the slow work of
// set-password (the password's hash) is done before the directory lock is
// taken, so deliveries never wait for it.

#include <gtest/gtest.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/gateway_service.h"
#include "core/server_context.h"
#include "shell/admin.h"
#include "store/password.h"
#include "support/temp_folder.h"
#include "support/thread_state.h"

using namespace postbox;
using postbox::testing::TempFolder;

namespace {

std::chrono::nanoseconds cpuTime(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

TEST(AdminOnGatewayLock, SetPasswordHashesBeforeItTakesTheDirectoryLock)
{
    TempFolder folder;
    auto store = ConfigStore::open(folder.path() + "/store.sqlite");
    ASSERT_TRUE(store);
    ServerContext context;
    GatewayService service(context, store, {});
    std::string message;
    ASSERT_TRUE(service.loadStore(StoreDefaults{}, message)) << message;
    std::string name;
    {
        DirectoryGuard guard(context);
        ASSERT_FALSE(guard.directory().postboxes().empty());
        name = guard.directory().postboxes().begin()->second->name();
    }

    // What one hash costs this machine, in CPU time.
    const auto before = cpuTime(CLOCK_THREAD_CPUTIME_ID);
    hashPassword("measure");
    const auto oneHash = cpuTime(CLOCK_THREAD_CPUTIME_ID) - before;

    AdminRequest request;
    request.subcommand = "set-password";
    request.arguments = {name};
    request.password = "new secret";
    AdminReply reply;
    std::atomic<pid_t> tid{0};
    std::chrono::nanoseconds spentBeforeTheLock{};
    {
        std::optional<DirectoryGuard> held(std::in_place, context);
        std::thread worker([&] {
            tid = postbox::testing::currentThreadId();
            reply = runAdminOnGateway(context, *store, request);
        });
        while (tid == 0 || postbox::testing::countWaitingOnFutex({tid.load()}) != 1)
            std::this_thread::yield();
        clockid_t clock{};
        ASSERT_EQ(pthread_getcpuclockid(worker.native_handle(), &clock), 0);
        spentBeforeTheLock = cpuTime(clock);
        held.reset();
        worker.join();
    }
    EXPECT_EQ(reply.status, 0) << reply.err;
    // The hash was worked out while the lock was held elsewhere.
    EXPECT_GT(spentBeforeTheLock, oneHash / 2) << "one hash: " << oneHash.count() << " ns";
    DirectoryGuard guard(context);
    EXPECT_TRUE(verifyPassword(guard.directory().find(name)->password(), "new secret"));
}

}  // namespace
