#pragma once
// Start-up and shutdown of the gateway's servers, in their fixed order, around
// one ServerContext. Free of any window and of the protocols: the programs hand
// in the thread entries, and the desktop program and the headless daemon both
// drive it.

#include <atomic>
#include <ctime>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/config_store.h"
#include "core/server_context.h"
#include "store/store_defaults.h"

namespace postbox {

// The worker threads' entries; each takes the context and returns 0 when it ends.
struct WorkerEntries {
    int (*smtpServer)(ServerContext&) = nullptr;
    int (*pop3Server)(ServerContext&) = nullptr;
    int (*finger)(ServerContext&) = nullptr;
};

class GatewayService {
public:
    GatewayService(ServerContext& context, std::shared_ptr<ConfigStore> store, WorkerEntries workers);
    ~GatewayService();
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    // Loads the directory and the settings, creating what is missing. False when
    // something could not be loaded; message then says what the user is shown.
    bool loadStore(const StoreDefaults& defaults, std::string& message);
    // Logs what start-up finds amiss (folders others may write into, mail
    // files no postbox lists), then starts the SMTP server thread, the POP3
    // server thread and the request timer.
    void startServers();
    // With collectEvery set, starts a request every collectEvery, unless one
    // is still running or waiting; ends at shutdown.
    void startTimer();
    // Starts one request to the provider (finger, ETRN or a collection); it
    // runs after any request before it has ended.
    void startFinger();
    // Stops both servers from taking connections and ends their idle sessions
    // at once; a message being received or a retrieval being sent may finish
    // within the shutdown grace, then every session still running is cut off.
    // Waits for a finger request (cut off with the sessions), then saves the
    // directory and the settings. Returns false when the store could not be saved.
    bool shutdown(std::string& message);

private:
    ServerContext& context_;
    std::shared_ptr<ConfigStore> store_;
    WorkerEntries workers_;
    std::thread smtp_;
    std::thread pop3_;
    struct FingerRequest {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::list<FingerRequest> fingers_;
    std::mutex fingersMutex_;  // the button, the signal and the timer start requests
    std::thread timer_;
    bool shutDown_ = false;
    std::time_t startedAt_;
};

}  // namespace postbox
