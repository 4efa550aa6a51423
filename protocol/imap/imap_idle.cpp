// IDLE: new mail, expunges and flag changes of the postbox are told as they
// happen, until the client's DONE.

#include "core/server_context.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_session.h"
#include "store/text.h"

namespace postbox {

using namespace imap;

namespace {

// How often a session in IDLE looks whether the gateway stops.
constexpr std::chrono::milliseconds kStopCheck(1000);

}  // namespace

void ImapSession::onIdle(const std::string& tag, ImapArgs& args)
{
    if (!args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    // Watching starts before the first refresh: a change that comes between the two raises
    // changed_ and cuts the first wait short instead of going unnoticed. A signal left from
    // earlier can be cleared, as the refresh below covers it.
    PostboxWatcher watcher(context_.postboxChanges, &mailbox_->postbox(), changed_);
    changed_.tryConsume();
    out_ += kIdleStart;
    refreshSelected(true);
    if (!flush()) {
        state_ = State::Logout;
        return;
    }
    parser_.expectLine();
    // Set once, before the loop: neither input nor reported changes put the end off.
    const auto giveUpAt = std::chrono::steady_clock::now() + kAutologout;
    char buffer[4096];
    for (;;) {
        // Feeding comes before waiting, as the client's DONE may already be in in_.
        const bool progressed = feedParser();
        if (parser_.hasEvent()) {
            ParseEvent event = parser_.takeEvent();
            if (event.kind == ParseEvent::Kind::Line && upperCase(event.line) == "DONE")
                ok(tag);
            else
                bad(tag, kExpectedDone);
            return;
        }
        // The parser moved on and bytes are left, so it is fed again at once rather than after a
        // wait of up to a second.
        if (progressed && !in_.empty())
            continue;
        if (stopping() || std::chrono::steady_clock::now() > giveUpAt) {
            out_ += stopping() ? kByeShutdown : kByeTimeout;
            state_ = State::Logout;
            return;
        }
        std::size_t received = 0;
        std::string error;
        switch (connection_.transport().receive(buffer, sizeof buffer, kStopCheck, changed_.fd(), received, error)) {
        case ReceiveStatus::Data:
            in_.append(buffer, received);
            break;
        case ReceiveStatus::Interrupted:
            // Consumed before the refresh, so that a change arriving during it raises the signal
            // anew.
            changed_.tryConsume();
            refreshSelected(true);
            if (!flush()) {
                state_ = State::Logout;
                return;
            }
            break;
        case ReceiveStatus::Again:
        case ReceiveStatus::TimedOut:
            break;
        default:
            state_ = State::Logout;
            return;
        }
    }
}

}  // namespace postbox
