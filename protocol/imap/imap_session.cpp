// An IMAP session: reading commands, the command tables, sending replies,
// and the commands of every state.

#include "protocol/imap/imap_session.h"

#include <cstdio>

#include "core/server_context.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/line_channel.h"
#include "protocol/server_tls.h"

namespace postbox {

using namespace imap;

// find matches names exactly, case included, so command.name has to arrive in the upper case used
// here.
const ImapSession::Command ImapSession::kAnyState[] = {
    {"CAPABILITY", &ImapSession::onCapability},
    {"NOOP", &ImapSession::onNoop},
    {"LOGOUT", &ImapSession::onLogout},
    {"ID", &ImapSession::onId},
};

const ImapSession::Command ImapSession::kNotAuthenticated[] = {
    {"STARTTLS", &ImapSession::onStartTls},
    {"LOGIN", &ImapSession::onLogin},
    {"AUTHENTICATE", &ImapSession::onAuthenticate},
};

// These also work with a folder selected: find falls through from kSelected to this table.
const ImapSession::Command ImapSession::kAuthenticated[] = {
    {"SELECT", &ImapSession::onSelect},       {"EXAMINE", &ImapSession::onExamine},
    {"CREATE", &ImapSession::onCreate},       {"DELETE", &ImapSession::onDelete},
    {"RENAME", &ImapSession::onRename},       {"SUBSCRIBE", &ImapSession::onSubscribe},
    {"UNSUBSCRIBE", &ImapSession::onUnsubscribe}, {"LIST", &ImapSession::onList},
    {"LSUB", &ImapSession::onLsub},           {"STATUS", &ImapSession::onStatus},
    {"APPEND", &ImapSession::onAppend},       {"NAMESPACE", &ImapSession::onNamespace},
    {"ENABLE", &ImapSession::onEnable},       {"IDLE", &ImapSession::onIdle},
};

const ImapSession::Command ImapSession::kSelected[] = {
    {"CHECK", &ImapSession::onCheck},     {"CLOSE", &ImapSession::onClose},
    {"UNSELECT", &ImapSession::onUnselect}, {"EXPUNGE", &ImapSession::onExpunge},
    {"SEARCH", &ImapSession::onSearch},   {"FETCH", &ImapSession::onFetch},
    {"STORE", &ImapSession::onStore},     {"COPY", &ImapSession::onCopy},
    {"MOVE", &ImapSession::onMove},       {"UID", &ImapSession::onUid},
};

// Members are built in the order the class declares them, not the order here: context_ must stay
// ahead of parser_, because parserLimits reads it.
ImapSession::ImapSession(int socket, ServerContext& context, const SessionTls& tls)
    : context_(context),
      connection_(socket, tls.context),
      implicitTls_(tls.implicit),
      peer_(peerAddress(socket)),
      parser_(parserLimits()),
      commandWait_(firstCommandTimeout(context, kAutologout))
{
}

ImapSession::~ImapSession() = default;

ParserLimits ImapSession::parserLimits() const
{
    const std::uint64_t largest = context_.options().maxMessageSize;
    // A maxMessageSize of 0 is not passed on as a limit of 0; the parser gets 2147483648 instead.
    return ParserLimits{kMaxCommandSize, static_cast<std::size_t>(largest ? largest : (1ull << 31)), 32};
}

bool ImapSession::stopping() const
{
    return context_.SessionsStopEvent.isSet();
}

// The answer changes with state_ and the connection: STARTTLS and the login words are for a client
// not yet logged in, and LOGINDISABLED takes the place of kCapabilityLogin while clear-text logins
// are refused.
std::string ImapSession::capabilities() const
{
    std::string text = kCapabilityBase;
    if (state_ == State::NotAuthenticated) {
        if (connection_.tlsOffered())
            text += " STARTTLS";
        if (clearTextRefused())
            text += " LOGINDISABLED";
        else
            text += kCapabilityLogin;
    } else {
        text += kCapabilityAuthenticated;
    }
    return text;
}

// Handles one command at a time: read, dispatch, then a send of what has gathered in out_. True
// comes back only once a handler has set State::Logout and its replies were sent; a closed,
// timed-out or stopped connection gives false.
bool ImapSession::run()
{
    if (implicitTls_ && !startSessionTlsOnly())
        return false;
    char greeting[512];
    std::snprintf(greeting, sizeof greeting, kGreeting, capabilities().c_str());
    out_ = greeting;
    if (!flush())
        return false;
    context_.log(kLogConnection);
    while (state_ != State::Logout) {
        imap::ParsedCommand command;
        switch (readCommand(command)) {
        case Read::Command:
            break;
        case Read::Closed:
            return false;
        case Read::Failed:
            // Failed may have left a BYE in out_, so it is sent; Closed means that sending itself
            // failed.
            flush();
            return false;
        }
        // The wait from firstCommandTimeout holds until the parser has delivered a first command;
        // a line it rejects does not end it.
        commandWait_ = kAutologout;
        dispatch(command);
        if (!flush())
            return false;
    }
    return true;
}

void ImapSession::refuseAfterError()
{
    // Assigned, not appended: half-built replies are dropped.
    out_ = kByeLocalError;
    flush();
}

bool ImapSession::receiveMore(std::chrono::milliseconds wait)
{
    char buffer[16384];
    std::size_t received = 0;
    std::string error;
    for (;;) {
        switch (connection_.transport().receive(buffer, sizeof buffer, wait, context_.SessionsStopEvent.fd(), received,
                                                error)) {
        case ReceiveStatus::Data:
            in_.append(buffer, received);
            return true;
        case ReceiveStatus::Again:
            continue;
        case ReceiveStatus::TimedOut:
            context_.log(kLogTimedOut);
            out_ += kByeTimeout;
            return false;
        case ReceiveStatus::Interrupted:
            out_ += kByeShutdown;
            return false;
        default:
            return false;
        }
    }
}

// Bytes already in in_ are parsed before any waiting, so commands sent in one go are answered one
// after another without a receive that could block. Each pass takes at most one event; the rest
// waits for the next pass or the next call.
ImapSession::Read ImapSession::readCommand(imap::ParsedCommand& command)
{
    for (;;) {
        const bool progressed = feedParser();
        if (parser_.hasEvent()) {
            ParseEvent event = parser_.takeEvent();
            switch (event.kind) {
            case ParseEvent::Kind::Command:
                command = std::move(event.command);
                return Read::Command;
            case ParseEvent::Kind::Continue:
                out_ += kContinue;
                // The client waits for this before it sends the rest of its command, so it cannot
                // stay in out_ until the command is done.
                if (!flush())
                    return Read::Closed;
                continue;
            case ParseEvent::Kind::Error:
                if (event.fatal) {
                    if (event.message == kParseLineTooLong)
                        context_.log(kLogLineTooLong);
                    out_ += kByeTooLong;
                    return Read::Failed;
                }
                // "*" stands in when the parser could give no tag for the line.
                bad(event.tag.empty() ? "*" : event.tag, event.message);
                if (!flush())
                    return Read::Closed;
                continue;
            default:
                continue;  // a stray line: nothing asked for it
            }
        }
        // Without progress, another pass would offer the parser the same bytes, so only newly
        // received ones can help.
        if (progressed && !in_.empty())
            continue;
        // Reached only when no event is waiting, so complete commands already received are still
        // carried out after a stop.
        if (stopping()) {
            out_ += kByeShutdown;
            return Read::Failed;
        }
        if (!receiveMore(commandWait_))
            return Read::Failed;
    }
}

bool ImapSession::feedParser()
{
    if (in_.empty())
        return false;
    const std::size_t used = parser_.feed(in_);
    in_.erase(0, used);
    return used > 0;
}

ImapSession::Handler ImapSession::find(const std::string& name) const
{
    auto in = [&name](const auto& table) -> Handler {
        for (const auto& command : table)
            if (name == command.name)
                return command.handler;
        return nullptr;
    };
    // LIST with a folder selected is absent from the first two tables and found in kAuthenticated.
    // FETCH without one is not found, so dispatch answers BAD as for an unknown name.
    if (Handler h = in(kAnyState))
        return h;
    switch (state_) {
    case State::NotAuthenticated:
        return in(kNotAuthenticated);
    case State::Selected:
        if (Handler h = in(kSelected))
            return h;
        [[fallthrough]];
    case State::Authenticated:
        return in(kAuthenticated);
    default:
        return nullptr;
    }
}

void ImapSession::dispatch(const imap::ParsedCommand& command)
{
    Handler handler = find(command.name);
    if (!handler) {
        bad(command.tag, kUnknownCommand);
        return;
    }
    ImapArgs args(command.args);
    try {
        (this->*handler)(command.tag, args);
    } catch (const std::bad_alloc&) {
        // bad_alloc is also a std::exception, so its clause has to come first; running out of
        // memory is not answered with NO but passed on to the caller of run.
        throw;
    } catch (const std::exception& e) {
        // A store failure fails the command, not the session.
        context_.log(std::string(kLogSessionError) + ": " + e.what());
        // Lines the handler had already added to out_ still go out ahead of this NO.
        no(command.tag, kStoreFailed);
    }
}

void ImapSession::untagged(std::string_view text)
{
    out_ += "* ";
    out_ += text;
    out_ += "\r\n";
}

void ImapSession::ok(const std::string& tag, std::string_view text)
{
    out_ += tag + " OK ";
    out_ += text.empty() ? std::string_view(kCompleted) : text;
    out_ += "\r\n";
}

void ImapSession::no(const std::string& tag, std::string_view text)
{
    out_ += tag + " NO ";
    out_ += text;
    out_ += "\r\n";
}

void ImapSession::bad(const std::string& tag, std::string_view text)
{
    out_ += tag + " BAD ";
    out_ += text;
    out_ += "\r\n";
}

// A failed send is remembered: later calls return false without trying again. The send watches
// SessionsAbortEvent, not SessionsStopEvent, which is already set when the shutdown BYE goes out.
bool ImapSession::flush()
{
    if (out_.empty() || sendFailed_)
        return !sendFailed_;
    std::string error;
    if (!connection_.transport().send(out_.data(), out_.size(), false, context_.SessionsAbortEvent.fd(), error))
        sendFailed_ = true;
    out_.clear();
    return !sendFailed_;
}

void ImapSession::refreshSelected(bool allowExpunge)
{
    if (!selected_ || !mailbox_)
        return;
    // INBOX is synced first so that the refresh below can report what this brings in.
    if (selected_->folder().isInbox())
        mailbox_->syncInbox(context_);
    selected_->refresh(mailbox_->folders(), RefreshMode{allowExpunge, condstore_, qresync_}, out_);
}

void ImapSession::onCapability(const std::string& tag, ImapArgs&)
{
    untagged("CAPABILITY " + capabilities());
    ok(tag);
}

void ImapSession::onNoop(const std::string& tag, ImapArgs&)
{
    // Comes before ok, as the client takes the tagged line as the end of the command's replies.
    refreshSelected(true);
    ok(tag);
}

void ImapSession::onLogout(const std::string& tag, ImapArgs&)
{
    out_ += kBye;
    ok(tag);
    // Ends run's loop, but only after the flush that sends the BYE and the OK.
    state_ = State::Logout;
}

// ID: the gateway names itself; what the client says of itself is not kept.
void ImapSession::onId(const std::string& tag, ImapArgs&)
{
    untagged("ID (\"name\" \"Wendmoor Postbox\" \"vendor\" \"Wendmoor\")");
    ok(tag);
}

}  // namespace postbox
