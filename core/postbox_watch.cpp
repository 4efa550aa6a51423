/*
 * Counts changes per postbox and sets the events registered for it, all under one mutex. Postboxes
 * serve only as map keys here and are not dereferenced.
 */
#include "core/postbox_watch.h"

#include "platform/event.h"

namespace postbox {

void PostboxWatch::changed(const Postbox* postbox)
{
    std::lock_guard lock(mutex_);
    ++generations_[postbox];
    if (auto it = waiters_.find(postbox); it != waiters_.end())
        for (AutoResetEvent* event : it->second)
            event->set();
}

void PostboxWatch::wake(const Postbox* postbox)
{
    std::lock_guard lock(mutex_);
    if (auto it = waiters_.find(postbox); it != waiters_.end())
        for (AutoResetEvent* event : it->second)
            event->set();
}

std::uint64_t PostboxWatch::generation(const Postbox* postbox) const
{
    std::lock_guard lock(mutex_);
    auto it = generations_.find(postbox);
    // A postbox that has not changed yet has no entry and reads as 0; after two calls of changed
    // it reads 2.
    return it == generations_.end() ? 0 : it->second;
}

void PostboxWatch::watch(const Postbox* postbox, AutoResetEvent* event)
{
    std::lock_guard lock(mutex_);
    waiters_[postbox].insert(event);
}

void PostboxWatch::unwatch(const Postbox* postbox, AutoResetEvent* event)
{
    // Events are set under this same mutex, so once unwatch returns no call here still touches the
    // event and its owner may destroy it.
    std::lock_guard lock(mutex_);
    auto it = waiters_.find(postbox);
    if (it == waiters_.end())
        return;
    it->second.erase(event);
    if (it->second.empty())
        waiters_.erase(it);
}

}  // namespace postbox
