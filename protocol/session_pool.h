#pragma once
// The sessions of one server: each accepted connection is served on a thread
// of its own, up to a limit of sessions at once.

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/event.h"
#include "platform/socket.h"

namespace postbox {

class SessionPool {
public:
    using Serve = std::function<void(Socket&)>;

    explicit SessionPool(std::size_t limit);
    // Waits for every session to end.
    ~SessionPool();
    SessionPool(const SessionPool&) = delete;
    SessionPool& operator=(const SessionPool&) = delete;

    // Serves the connection on a new thread, which closes it at the end. False,
    // with the connection left to the caller, when the limit is reached.
    bool start(Socket& connection, Serve serve);
    // Waits until every session has ended (sessions end on their own: by
    // their client, their time limits, or the shutdown events they watch).
    void waitAll();
    std::size_t active();

private:
    struct Session {
        Socket connection;
        std::thread thread;
        bool ended = false;
    };
    // Joins the threads of sessions that have ended. Called with mutex_ held.
    void reapLocked();

    const std::size_t limit_;
    std::mutex mutex_;
    std::list<std::unique_ptr<Session>> sessions_;
    AutoResetEvent ended_;
};

}  // namespace postbox
