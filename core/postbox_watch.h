#pragma once
// Who waits for a postbox to change: an IMAP session in IDLE, or one that
// wants to know at its next command whether anything happened. Every change
// of a postbox (new mail, a POP3 session's end, an IMAP reader's flags or
// expunges) counts up the postbox's generation and wakes its waiters.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>

namespace postbox {

class AutoResetEvent;
class Postbox;

class PostboxWatch {
public:
    // The postbox's index changed: its generation counts up and its waiters wake.
    void changed(const Postbox* postbox);
    // Only its IMAP state changed: the waiters wake.
    void wake(const Postbox* postbox);
    std::uint64_t generation(const Postbox* postbox) const;
    // The event is set at every change of the postbox until unwatch.
    void watch(const Postbox* postbox, AutoResetEvent* event);
    void unwatch(const Postbox* postbox, AutoResetEvent* event);

private:
    mutable std::mutex mutex_;
    std::map<const Postbox*, std::uint64_t> generations_;
    std::map<const Postbox*, std::set<AutoResetEvent*>> waiters_;
};

// Watches a postbox for a scope.
class PostboxWatcher {
public:
    PostboxWatcher(PostboxWatch& watch, const Postbox* postbox, AutoResetEvent& event)
        : watch_(watch), postbox_(postbox), event_(event)
    {
        watch_.watch(postbox_, &event_);
    }
    ~PostboxWatcher() { watch_.unwatch(postbox_, &event_); }
    PostboxWatcher(const PostboxWatcher&) = delete;
    PostboxWatcher& operator=(const PostboxWatcher&) = delete;

private:
    PostboxWatch& watch_;
    const Postbox* postbox_;
    AutoResetEvent& event_;
};

}  // namespace postbox
