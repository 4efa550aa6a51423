// The request timer of --collect-every: the first request goes at the start,
// the timer ends with the shutdown at once (never a period later), a request
// started by hand still runs one at a time beside it, and a tick that finds a
// request still running starts the next one as soon as it ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/gateway_service.h"
#include "core/server_context.h"
#include "support/temp_folder.h"

using namespace postbox;
using postbox::testing::TempFolder;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<int> requests{0};

int countRequest(ServerContext& context)
{
    context.FingerIdleEvent.wait();
    if (!context.stopping())
        ++requests;
    context.FingerIdleEvent.set();
    return 0;
}

// Requests that note when they begin; the first is held until released.
struct HeldRequests {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> begun;
    bool holdFirst = true;
} held;

int holdingRequest(ServerContext& context)
{
    context.FingerIdleEvent.wait();
    std::unique_lock lock(held.mutex);
    if (!context.stopping()) {
        held.begun.push_back(Clock::now());
        held.changed.notify_all();
        if (held.begun.size() == 1)
            held.changed.wait(lock, [] { return !held.holdFirst; });
    }
    lock.unlock();
    context.FingerIdleEvent.set();
    return 0;
}

struct TimedGateway {
    TimedGateway(std::chrono::milliseconds every, int (*worker)(ServerContext&))
        : store(ConfigStore::open(folder.file("store.sqlite"))), context(optionsWith(every)),
          service(context, store, workersWith(worker))
    {
        std::string message;
        EXPECT_TRUE(service.loadStore(StoreDefaults{}, message)) << message;
    }
    static ServiceOptions optionsWith(std::chrono::milliseconds every)
    {
        ServiceOptions options;
        options.collectEvery = every;
        options.shutdownGrace = std::chrono::seconds(60);
        return options;
    }
    static WorkerEntries workersWith(int (*worker)(ServerContext&))
    {
        WorkerEntries workers;
        workers.finger = worker;
        return workers;
    }
    TempFolder folder;
    std::shared_ptr<ConfigStore> store;
    ServerContext context;
    GatewayService service;
};

bool waitUntil(const std::function<bool()>& condition, std::chrono::seconds most = std::chrono::seconds(20))
{
    const auto deadline = Clock::now() + most;
    while (!condition()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

TEST(RequestTimer, AsksAtTheStartAndEndsWithTheShutdown)
{
    requests = 0;
    TimedGateway gateway(std::chrono::minutes(30), &countRequest);
    gateway.service.startServers();  // no servers here: the timer alone
    // Half an hour of period: only a request at the start comes this soon.
    EXPECT_TRUE(waitUntil([] { return requests.load() == 1; }));
    gateway.service.startFinger();
    EXPECT_TRUE(waitUntil([] { return requests.load() == 2; }));
    const auto begun = Clock::now();
    std::string message;
    ASSERT_TRUE(gateway.service.shutdown(message)) << message;
    // A minute of grace: a shutdown that waited for it or the period would take that long.
    EXPECT_LT(Clock::now() - begun, std::chrono::seconds(20));
    // After the shutdown no request starts any more.
    gateway.service.startFinger();
    EXPECT_EQ(requests.load(), 2);
}

TEST(RequestTimer, ATickThatFindsARequestRunningStartsTheNextWhenItEnds)
{
    const auto period = std::chrono::milliseconds(2000);
    TimedGateway gateway(period, &holdingRequest);
    gateway.service.startServers();
    Clock::time_point first;
    {
        std::unique_lock lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(20), [] { return !held.begun.empty(); }));
        first = held.begun.front();
    }
    // Held past one tick (which finds it running), released halfway to the next.
    ASSERT_TRUE(waitUntil([&] { return Clock::now() > first + period * 3 / 2; }));
    Clock::time_point released;
    {
        std::lock_guard lock(held.mutex);
        held.holdFirst = false;
        released = Clock::now();
    }
    held.changed.notify_all();
    {
        std::unique_lock lock(held.mutex);
        ASSERT_TRUE(held.changed.wait_for(lock, std::chrono::seconds(20), [] { return held.begun.size() >= 2; }));
        // At once, not at the next tick half a period later.
        EXPECT_LT(held.begun[1] - released, period / 4);
    }
    std::string message;
    ASSERT_TRUE(gateway.service.shutdown(message)) << message;
}

}  // namespace
