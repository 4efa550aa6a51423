#pragma once
// The sessions of one server: each accepted connection is served on a thread
// of its own, up to a limit of sessions at once, and optionally up to a limit
// of sessions from any one address.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/socket.h"

namespace postbox {

class SessionPool {
public:
    using Serve = std::function<void(Socket&)>;
    enum class Start { Started, Full, AddressFull };

    // perAddressLimit 0: any number from one address, up to limit.
    explicit SessionPool(std::size_t limit, std::size_t perAddressLimit = 0);
    // Waits for every session to end.
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // Serves the connection, which came from address, on a new thread, which
    // closes it at the end. Full or AddressFull, with the connection left to
    // the caller, when a limit is reached.
    Start start(Socket& connection, Serve serve, const std::string& address = {});
    // Waits until every session has ended (sessions end on their own: by
    // their client, their time limits, or the shutdown events they watch).
    void waitAll();
    std::size_t active();

private:
    struct Session {
        Socket connection;
        std::string address;
        std::thread thread;
        bool ended = false;
    };
    // Joins the threads of sessions that have ended. Called with mutex_ held.
    void reapLocked();

    const std::size_t limit_;
    const std::size_t perAddressLimit_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Session>> sessions_;
    std::map<std::string, std::size_t> perAddress_;  // sessions not yet reaped, by address
    AutoResetEvent ended_;
};

}  // namespace postbox
