#pragma once
// Start-up and shutdown of the gateway's servers, in their fixed order, around
// one ServerContext. Free of any window and of the protocols: the programs hand
// in the thread entries, and the desktop program and the headless daemon both
// drive it.

#include <atomic>
#include <list>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/config_store.h"
#include "core/mailbox_lock.h"
#include "core/server_context.h"
#include "store/store_defaults.h"

namespace postbox {

// The worker threads' entries; each takes the context and returns 0 when it ends.
struct WorkerEntries {
    int (*smtpServer)(ServerContext&) = nullptr;
    int (*pop3Server)(ServerContext&) = nullptr;
    int (*finger)(ServerContext&) = nullptr;
    // Run once before the servers start: settles what a crash left of collections.
    void (*settle)(ServerContext&) = nullptr;
};

class GatewayService {
public:
    GatewayService(ServerContext& context, std::shared_ptr<ConfigStore> store, WorkerEntries workers);
    ~GatewayService();
    GatewayService(const GatewayService&) = delete;
    GatewayService& operator=(const GatewayService&) = delete;

    // What the programs do first, before loadStore, so that a second gateway
    // reads no index of the first: refuses to start (false, with refusal()
    // saying why, also logged) when the mailbox folder the store names or the
    // store's folder can be written by other users, or when another gateway
    // holds the mailbox folder; else locks the mailbox folder for the
    // service's lifetime.
    bool claimMailboxFolder(const StoreDefaults& defaults);
    // Loads the directory and the settings, creating what is missing. False when
    // something could not be loaded, or the start was refused; message then
    // says what the user is shown.
    bool loadStore(const StoreDefaults& defaults, std::string& message);
    // Empty unless the start was refused; the servers then never start and
    // shutdown saves nothing.
    const std::string& refusal() const { return refusal_; }
    // Moves aside the mail files that no postbox lists (when everything
    // loaded), then starts the SMTP server thread and the POP3 server thread.
    // False, starting nothing, when the start was refused.
    bool startServers();
    // With collectEvery set, starts a request at once and then every
    // collectEvery; a tick that finds one still running or waiting starts the
    // next as soon as it ends, so that no new mail waits a period for it.
    // Ends at shutdown.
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
    bool refuseStart(std::string reason);
    // startFinger with fingersMutex_ held.
    void startFingerLocked();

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
    // A timer tick came while a request was running: the next starts when it ends.
    bool tickPending_ = false;
    bool loadedCleanly_ = false;
    std::optional<MailboxLock> mailboxLock_;
    std::string refusal_;
};

}  // namespace postbox
