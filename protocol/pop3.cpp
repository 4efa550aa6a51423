// The POP3 listener and the authorization state of a session.

#include "protocol/pop3.h"

#include <chrono>
#include <exception>

#include "core/server_context.h"
#include "platform/socket.h"
#include "protocol/listener.h"
#include "protocol/pop3_replies.h"
#include "protocol/serve_connection.h"
#include "protocol/server_tls.h"
#include "store/password.h"
#include "store/text.h"

namespace postbox {

using namespace pop3;

int Pop3ServerThread(ServerContext& context)
{
    SessionTls tls{serverTlsContext(context, kLogTlsUnavailable), false};
    const std::uint16_t tlsPort = tls.context ? context.options().pop3sPort : 0;
    ListenerSpec spec{context.options().pop3Port, tlsPort, context.Pop3StopEvent, context.Pop3DoneEvent, "POP3",
                      kLogSocketsFailed, kLogCritical, kBusy, [&context, &tls](Socket& connection, bool implicit) {
                          setSendTimeout(connection.fd(), context.options().pop3Timeout);
                          servePop3Connection(connection.fd(), context, SessionTls{tls.context, implicit});
                      }};
    runListener(context, spec);
    return 0;
}

std::string capabilityList(bool offerTls)
{
    std::string text = kCapabilities;
    text += kCapabilityBasics;
    if (offerTls)
        text += kCapabilityStls;
    text += kCapabilityImplementation;
    text += kEndOfList;
    return text;
}

bool readPop3Command(Transport& transport, LineChannel& channel, ServerContext& context, std::string& line)
{
    // A shutdown ends a session that waits for its next command at once.
    channel.setInterrupt(context.SessionsStopEvent.fd());
    for (;;) {
        if (channel.readLine(line, "\r\n")) {
            // A line holding a line break or a zero byte is never taken, nor echoed.
            if (!channel.lastLineMalformed())
                return true;
            if (!sendReply(transport, kSyntaxError, context))
                return false;
            continue;
        }
        switch (channel.lastFailure()) {
        case ChannelFailure::LineTooLong:
            context.log(kLogLineTooLong);
            sendReply(transport, kLineTooLong, context);
            break;
        case ChannelFailure::TimedOut:
            context.log(kLogTimedOut);
            break;
        default:
            break;  // the client went away, or the gateway shuts down
        }
        return false;
    }
}

namespace {

// One connection's authorization state. The selected postbox's session is
// closed on every way out, an error raised included. The directory lock is
// taken for each store step only, never while waiting for the client.
class Pop3Session {
public:
    Pop3Session(int socket, ServerContext& context, const SessionTls& tls)
        : context_(context), connection_(socket, tls.context), implicitTls_(tls.implicit), peer_(peerAddress(socket))
    {
    }
    ~Pop3Session() { release(); }
    Pop3Session(const Pop3Session&) = delete;
    Pop3Session& operator=(const Pop3Session&) = delete;

    bool run();
    // After an error raised inside run: the refusal.
    void refuseAfterError() { sendReply(connection_.transport(), kLocalError, context_); }

private:
    enum class Next { Continue, End, Quit };
    using Handler = Next (Pop3Session::*)(const std::string& line);
    struct Command {
        const char* verb;
        Handler handler;
    };
    static const Command kCommands[];

    Next onUser(const std::string& line);
    Next onPass(const std::string& line);
    Next onQuit(const std::string& line);
    Next onCapa(const std::string& line);
    Next onStls(const std::string& line);
    Next onUnknown(const std::string& line);
    bool startTls();
    Next reply(std::string_view text);
    // A refused PASS: logged, answered once the failure delay since the PASS
    // arrived is over; the third ends the session.
    Next loginFailed(const std::string& name, const char* reply, bool noPassword,
                     std::chrono::steady_clock::time_point answerAt);
    Next runTransaction();
    // Applies the deletions (after QUIT only; otherwise every mark is undone),
    // releases the postbox and saves its index, under the lock.
    void endTransaction(Postbox& postbox, bool quit);
    void release();
    static std::string argumentOf(const std::string& line)
    {
        return line.size() > kArgumentSkip ? line.substr(kArgumentSkip) : std::string();
    }

    ServerContext& context_;
    Connection connection_;
    bool implicitTls_;
    const PeerAddress peer_;
    LineChannel channel_{4096};
    std::shared_ptr<Postbox> selected_;
    std::string userName_;  // the name the latest USER gave
    int loginFailures_ = 0;
};

const Pop3Session::Command Pop3Session::kCommands[] = {
    {"USER", &Pop3Session::onUser},
    {"PASS", &Pop3Session::onPass},
    {"QUIT", &Pop3Session::onQuit},
    {"CAPA", &Pop3Session::onCapa},
    {"STLS", &Pop3Session::onStls},
};

bool Pop3Session::run()
{
    if (!channel_.attach(connection_.transport()))
        return false;
    channel_.setLineLimit(kMaxCommandLine);
    channel_.setTimeout(firstCommandTimeout(context_, context_.options().pop3Timeout));
    if (implicitTls_ && !startTls())
        return false;
    if (!sendReply(connection_.transport(), kGreeting, context_))
        return false;
    context_.log(kLogConnection);

    std::string line;
    while (readPop3Command(connection_.transport(), channel_, context_, line)) {
        channel_.setTimeout(context_.options().pop3Timeout);
        const std::string verb = upperCase(line.substr(0, 4));
        Handler handler = &Pop3Session::onUnknown;
        for (const auto& command : kCommands)
            if (verb == command.verb)
                handler = command.handler;
        switch ((this->*handler)(line)) {
        case Next::Continue: break;
        case Next::End: return false;
        case Next::Quit: return true;
        }
    }
    return false;
}

void Pop3Session::release()
{
    if (!selected_)
        return;
    DirectoryGuard guard(context_);
    selected_->closeSession();
    selected_.reset();
}

bool Pop3Session::startTls()
{
    return startSessionTls(connection_, channel_, context_, context_.options().pop3Timeout);
}

Pop3Session::Next Pop3Session::reply(std::string_view text)
{
    if (!sendReply(connection_.transport(), text, context_)) {
        release();
        return Next::End;
    }
    return Next::Continue;
}

Pop3Session::Next Pop3Session::onCapa(const std::string&)
{
    return reply(capabilityList(connection_.tlsOffered()));
}

// After STLS the session begins again in the authorization state: a name
// given before it is forgotten.
Pop3Session::Next Pop3Session::onStls(const std::string&)
{
    if (connection_.encrypted())
        return reply(kTlsActive);
    if (!connection_.tlsOffered())
        return reply(kUnknown);
    release();
    userName_.clear();
    if (reply(kBeginTls) == Next::End)
        return Next::End;
    return startTls() ? Next::Continue : Next::End;
}

Pop3Session::Next Pop3Session::onUser(const std::string& line)
{
    release();
    userName_.clear();
    // Passwords from other machines only cross the network encrypted, when so required.
    if (context_.options().requireTls && !connection_.encrypted() && !peer_.local)
        return reply(kUseStls);
    userName_ = argumentOf(line);
    const char* reply = kUserUnknown;
    std::vector<std::string> missing;
    {
        DirectoryGuard guard(context_);
        auto postbox = userName_.empty() ? nullptr : guard->find(userName_);
        if (postbox) {
            if (postbox->openSession(&missing)) {
                selected_ = postbox;
                reply = kUserAccepted;
            } else {
                reply = kLockFailed;
            }
        }
    }
    for (const auto& path : missing)
        context_.log(kLogFileMissing + path);
    return this->reply(reply);
}

Pop3Session::Next Pop3Session::onPass(const std::string& line)
{
    // Every refusal is answered at the same time after the PASS, however long
    // its check took: a name that no postbox has costs what a wrong password does.
    const auto answerAt = std::chrono::steady_clock::now() + context_.options().pop3LoginFailureDelay;
    const std::string given = argumentOf(line);
    if (!selected_) {
        if (userName_.empty())  // no name given yet: nothing to guess at
            return reply(kPasswordNotAccepted);
        return loginFailed(userName_, kPasswordNotAccepted, false, answerAt);
    }

    // The verifier is copied under the lock and checked outside it.
    std::string verifier;
    std::string name;
    {
        DirectoryGuard guard(context_);
        verifier = selected_->password();
        name = selected_->name();
    }
    if (verifier.empty()) {
        // A postbox without a password opens only to this machine.
        if (!peer_.local)
            return loginFailed(name, kInvalidPassword, true, answerAt);
    } else if (!verifyPassword(verifier, given)) {
        return loginFailed(name, kInvalidPassword, false, answerAt);
    }
    if (reply(kPasswordAccepted) == Next::End)
        return Next::End;
    return runTransaction();
}

Pop3Session::Next Pop3Session::loginFailed(const std::string& name, const char* reply, bool noPassword,
                                           std::chrono::steady_clock::time_point answerAt)
{
    context_.log(kLogLoginFailed + loggedArgument(name) + kLogLoginFailedFrom + peer_.text);
    if (noPassword)
        context_.log(kLogNoPassword + loggedArgument(name) + kLogNoPasswordEnd);
    // The reply waits, so that passwords cannot be tried at speed; a shutdown cuts the wait short.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(answerAt - std::chrono::steady_clock::now());
    if (left.count() > 0 && context_.SessionsStopEvent.wait(left)) {
        release();
        return Next::End;
    }
    const bool sent = sendReply(connection_.transport(), reply, context_);
    if (!sent || ++loginFailures_ >= kMaxLoginFailures) {
        release();
        return Next::End;
    }
    return Next::Continue;
}

// The transaction state. Only QUIT applies deletions: a session that breaks
// off keeps every message, as mail readers expect.
Pop3Session::Next Pop3Session::runTransaction()
{
    std::shared_ptr<Postbox> postbox = selected_;
    TransactionEnd end = TransactionEnd::Failed;
    try {
        end = pop3Transaction(connection_.transport(), channel_, *postbox, context_);
    } catch (...) {
        try {
            endTransaction(*postbox, false);
        } catch (const std::exception&) {
            // already on the error path; the index keeps its previous content
        }
        context_.notify(NotifyPostboxChanged, postbox);
        throw;
    }
    endTransaction(*postbox, end == TransactionEnd::Quit);
    context_.notify(NotifyPostboxChanged, postbox);
    if (end != TransactionEnd::Quit)
        return Next::End;
    sendReply(connection_.transport(), kOk, context_);
    return Next::Quit;
}

void Pop3Session::endTransaction(Postbox& postbox, bool quit)
{
    DirectoryGuard guard(context_);
    if (!quit)
        postbox.unmarkAll();
    // Out of the session first: its marks are deletions from here on.
    postbox.closeSession();
    selected_.reset();
    // One rewrite: the one that applied the deletions, else this one (a
    // failure raised here takes the session's error path).
    if (!guard->commitDeletions(postbox))
        postbox.saveIndex();
}

Pop3Session::Next Pop3Session::onQuit(const std::string&)
{
    release();
    sendReply(connection_.transport(), kOk, context_);
    return Next::Quit;
}

Pop3Session::Next Pop3Session::onUnknown(const std::string&)
{
    return reply(kUnknown);
}

}  // namespace

void servePop3Connection(int socket, ServerContext& context, const SessionTls& tls)
{
    serveConnection<Pop3Session>(socket, context, tls, kLogSessionError);
}

}  // namespace postbox
