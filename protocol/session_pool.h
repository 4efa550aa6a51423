#pragma once
// The sessions of one server: each accepted connection is served on a thread
// of its own, up to a limit of sessions at once, and optionally up to a limit
// of sessions from any one address.
//
// With the quiet share on, sessions whose client has not yet sent a first
// command (sessionSpoke marks one that has; a TLS client must finish its
// handshake first) hold at most half of the sessions: a connection that would
// make them more, or that finds every session taken while one is quiet,
// closes the newest quiet session and is served in its place. Silent
// connections thus never keep a client that speaks from being served.

#include <atomic>
#include <cstddef>
#include <cstdint>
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

// One session of a pool, as its thread and the pool see it.
struct PoolSession {
    Socket connection;  // closed under the pool's lock
    std::string address;
    std::thread thread;
    std::uint64_t order = 0;       // the how-manieth session the pool started
    std::atomic<bool> spoke{false};
    bool closing = false;  // closed to make room: its thread is ending
    bool ended = false;
};

// Marks the session served on this thread as one whose client has sent a
// command; does nothing on a thread that serves none.
void sessionSpoke();

class SessionPool {
public:
    using Serve = std::function<void(Socket&)>;
    enum class Start { Started, Full, AddressFull };

    // perAddressLimit 0: any number from one address, up to limit.
    explicit SessionPool(std::size_t limit, std::size_t perAddressLimit = 0, bool quietShare = false);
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
    // Joins the threads of sessions that have ended. Called with mutex_ held.
    void reapLocked();
    // Makes room for one more session under the quiet share: false when every
    // session is taken by a client that has spoken. Called with mutex_ held.
    bool roomLocked();

    const std::size_t limit_;
    const std::size_t perAddressLimit_;
    const bool quietShare_;
    std::uint64_t started_ = 0;
    std::mutex mutex_;
    std::list<std::unique_ptr<PoolSession>> sessions_;
    std::map<std::string, std::size_t> perAddress_;  // sessions not yet reaped, by address
    AutoResetEvent ended_;
};

}  // namespace postbox
