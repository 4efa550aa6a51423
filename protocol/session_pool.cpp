#include "protocol/session_pool.h"

namespace postbox {

SessionPool::SessionPool(std::size_t limit) : limit_(limit > 0 ? limit : 1) {}

SessionPool::~SessionPool()
{
    waitAll();
}

void SessionPool::reapLocked()
{
    for (auto it = sessions_.begin(); it != sessions_.end();) {
        if ((*it)->ended) {
            (*it)->thread.join();
            it = sessions_.erase(it);
        } else {
            ++it;
        }
    }
}

bool SessionPool::start(Socket& connection, Serve serve)
{
    std::lock_guard lock(mutex_);
    reapLocked();
    if (sessions_.size() >= limit_)
        return false;
    auto session = std::make_unique<Session>();
    session->connection = std::move(connection);
    Session* self = session.get();
    sessions_.push_back(std::move(session));
    self->thread = std::thread([this, self, serve = std::move(serve)] {
        serve(self->connection);
        self->connection.close();  // at once, not when the thread is reaped
        {
            std::lock_guard ended(mutex_);
            self->ended = true;
        }
        ended_.set();
    });
    return true;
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
