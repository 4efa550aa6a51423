#include "protocol/session_pool.h"

namespace postbox {

SessionPool::SessionPool(std::size_t limit, std::size_t perAddressLimit)
    : limit_(limit > 0 ? limit : 1), perAddressLimit_(perAddressLimit)
{
}

SessionPool::~SessionPool()
{
    waitAll();
}

void SessionPool::reapLocked()
{
    for (auto it = sessions_.begin(); it != sessions_.end();) {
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

SessionPool::Start SessionPool::start(Socket& connection, Serve serve, const std::string& address)
{
    std::lock_guard lock(mutex_);
    reapLocked();
    if (sessions_.size() >= limit_)
        return Start::Full;
    if (perAddressLimit_ > 0) {
        auto count = perAddress_.find(address);
        if (count != perAddress_.end() && count->second >= perAddressLimit_)
            return Start::AddressFull;
    }
    auto session = std::make_unique<Session>();
    session->connection = std::move(connection);
    session->address = address;
    Session* self = session.get();
    sessions_.push_back(std::move(session));
    ++perAddress_[address];
    self->thread = std::thread([this, self, serve = std::move(serve)] {
        serve(self->connection);
        self->connection.close();  // at once, not when the thread is reaped
        {
            std::lock_guard ended(mutex_);
            self->ended = true;
        }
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
