/*
 * Runs each accepted connection on its own thread and keeps the session list and the per-address
 * counts under one mutex. A finishing thread marks its session ended and sets an event; as a
 * thread cannot join itself, the session stays listed until a later start() or active() joins it,
 * so waitAll() works by calling active() until nothing is left.
 */
#include "protocol/session_pool.h"

#include <sys/socket.h>

namespace postbox {

namespace {

thread_local PoolSession* currentSession = nullptr;

}  // namespace

void sessionSpoke()
{
    if (currentSession)
        currentSession->spoke.store(true, std::memory_order_relaxed);
}

SessionPool::SessionPool(std::size_t limit, std::size_t perAddressLimit, bool quietShare)
    : limit_(limit > 0 ? limit : 1), perAddressLimit_(perAddressLimit), quietShare_(quietShare)
{
}

SessionPool::~SessionPool()
{
    waitAll();
}

void SessionPool::reapLocked()
{
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        // ended is set in the thread's last locked step, so this join, made with mutex_ held,
        // waits only for steps that need no lock.
        if ((*it)->ended) {
            (*it)->thread.join();
            auto count = perAddress_.find((*it)->address);
            if (count != perAddress_.end() && --count->second == 0)
                perAddress_.erase(count);
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

bool SessionPool::roomLocked()
{
    std::size_t taken = 0;
    std::size_t quiet = 0;
    PoolSession* newestQuiet = nullptr;
    for (const auto& session : sessions_) {
        if (session->closing)
            continue;  // its slot is as good as free
        ++taken;
        if (!session->spoke.load(std::memory_order_relaxed)) {
            ++quiet;
            if (!newestQuiet || session->order > newestQuiet->order)
                newestQuiet = session.get();
        }
    }
    if (!quietShare_)
        return taken < limit_;
    // The newcomer is quiet too: with it, the quiet ones may hold half.
    const bool tooManyQuiet = quiet + 1 > std::max<std::size_t>(limit_ / 2, 1);
    // With a limit of 10, five quiet sessions are allowed: the sixth replaces the newest of them
    // even while slots are free.
    if (taken < limit_ && !tooManyQuiet)
        return true;
    if (!newestQuiet)
        return false;
    // Its thread sees the connection end and finishes the session.
    newestQuiet->closing = true;
    ::shutdown(newestQuiet->connection.fd(), SHUT_RDWR);
    return true;
}

SessionPool::Start SessionPool::start(Socket& connection, Serve serve, const std::string& address)
{
    std::lock_guard lock(mutex_);
    reapLocked();
    if (perAddressLimit_ > 0) {
        auto count = perAddress_.find(address);
        // When both limits are reached, Full is the answer.
        if (count != perAddress_.end() && count->second >= perAddressLimit_)
            return sessions_.size() >= limit_ ? Start::Full : Start::AddressFull;
    }
    if (!roomLocked())
        return Start::Full;
    auto session = std::make_unique<PoolSession>();
    session->connection = std::move(connection);
    session->address = address;
    session->order = ++started_;
    PoolSession* self = session.get();
    sessions_.push_back(std::move(session));
    ++perAddress_[address];
    // The new thread cannot set ended until start() releases mutex_, so nobody joins self->thread
    // before it is assigned here.
    self->thread = std::thread([this, self, serve = std::move(serve)] {
        currentSession = self;
        serve(self->connection);
        {
            // Closing under the lock keeps roomLocked() from shutting down a descriptor number
            // that has been reused elsewhere.
            std::lock_guard ended(mutex_);
            self->connection.close();  // at once, not when the thread is reaped
            self->ended = true;
        }
        currentSession = nullptr;
        ended_.set();
    });
    return Start::Started;
}

std::size_t SessionPool::active()
{
    std::lock_guard lock(mutex_);
    reapLocked();
    return sessions_.size();
}

void SessionPool::waitAll()
{
    while (active() > 0)
        ended_.wait(std::chrono::milliseconds(1000));
}

}  // namespace postbox
