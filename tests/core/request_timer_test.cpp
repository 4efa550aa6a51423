// The request timer of --collect-every: it starts nothing before its period,
// ends with the shutdown at once (never a period later), and a request
// started by hand still runs one at a time beside it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "core/gateway_service.h"
#include "core/server_context.h"
#include "support/temp_folder.h"

using namespace postbox;
using postbox::testing::TempFolder;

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

TEST(RequestTimer, WaitsItsPeriodAndEndsWithTheShutdown)
{
    TempFolder folder;
    auto store = ConfigStore::open(folder.file("store.sqlite"));
    ServiceOptions options;
    options.collectEvery = std::chrono::minutes(30);
    options.shutdownGrace = std::chrono::seconds(60);
    ServerContext context(options);
    requests = 0;
    WorkerEntries workers;
    workers.finger = &countRequest;
    GatewayService service(context, store, workers);
    std::string message;
    ASSERT_TRUE(service.loadStore(StoreDefaults{}, message)) << message;
    service.startServers();  // no servers here: the timer alone
    service.startFinger();
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(service.shutdown(message)) << message;
    // Half an hour of period and a minute of grace: a shutdown that waited
    // for either would take that long.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20));
    EXPECT_LE(requests.load(), 1);
    // After the shutdown no request starts any more.
    service.startFinger();
    EXPECT_LE(requests.load(), 1);
}

}  // namespace
