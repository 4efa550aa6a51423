// The POP3 listener and the authorization state of a session.

#include "protocol/pop3/pop3.h"

#include <chrono>
#include <exception>
#include <optional>
#include <vector>

#include "core/server_context.h"
#include "platform/socket.h"
#include "protocol/listener.h"
#include "protocol/pop3/pop3_replies.h"
#include "protocol/session_pool.h"
#include "protocol/serve_connection.h"
#include "protocol/server_tls.h"
#include "store/mailfile.h"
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
    spec.quietShare = true;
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

// What a name no postbox has is checked against: a verifier made once, of a
// password nobody is given.
const std::string& unknownNameVerifier()
{
    static const std::string verifier = hashPassword("\x01 no postbox has this name \x01");
    return verifier;
}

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
    Next loginFailed(const std::string& name, const char* reply, const Postbox* noPassword,
                     std::chrono::steady_clock::time_point answerAt);
    bool reserve(const std::shared_ptr<Postbox>& postbox);
    Next runTransaction();
    // Applies the deletions (after QUIT only; otherwise every mark is undone)
    // and releases the postbox; the lock is held for the steps in memory
    // only. True when the deletions were saved (or there were none).
    bool endTransaction(Postbox& postbox, bool quit);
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
    std::optional<std::string> userName_;  // the name the latest USER gave
    std::string mailboxFolder_;            // where the session's mail files are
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
        sessionSpoke();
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
    userName_.reset();
    if (reply(kBeginTls) == Next::End)
        return Next::End;
    return startTls() ? Next::Continue : Next::End;
}

// USER only remembers the name: whether a postbox has it, and whether it is
// free, is told to no one before its password is given.
Pop3Session::Next Pop3Session::onUser(const std::string& line)
{
    release();
    userName_.reset();
    // Passwords from other machines only cross the network encrypted, when so required.
    if (context_.options().requireTls && !connection_.encrypted() && !peer_.local)
        return reply(kUseStls);
    userName_ = argumentOf(line);
    return reply(kUserAccepted);
}

Pop3Session::Next Pop3Session::onPass(const std::string& line)
{
    // Every refusal is answered at the same time after the PASS, however long
    // its check took: a name that no postbox has costs what a wrong password does.
    const auto answerAt = std::chrono::steady_clock::now() + context_.options().pop3LoginFailureDelay;
    if (!userName_)  // no name given yet: nothing to guess at
        return reply(kPasswordNotAccepted);
    const std::string given = argumentOf(line);

    // The verifier is copied under the lock and checked outside it.
    std::shared_ptr<Postbox> postbox;
    std::string verifier;
    {
        DirectoryGuard guard(context_);
        postbox = userName_->empty() ? nullptr : guard->find(*userName_);
        if (postbox)
            verifier = postbox->password();
    }
    if (!postbox) {
        // The same check as for a postbox with a password, against a verifier
        // that nothing matches, and the same refusal and log line.
        verifyPassword(unknownNameVerifier(), given);
        return loginFailed(*userName_, kInvalidPassword, nullptr, answerAt);
    }
    if (verifier.empty()) {
        // A postbox without a password opens only to this machine.
        if (!peer_.local)
            return loginFailed(*userName_, kInvalidPassword, postbox.get(), answerAt);
    } else if (!verifyPassword(verifier, given)) {
        return loginFailed(*userName_, kInvalidPassword, nullptr, answerAt);
    }
    if (!reserve(postbox))
        return reply(kLockFailed);
    if (reply(kPasswordAccepted) == Next::End)
        return Next::End;
    return runTransaction();
}

// Takes the postbox for the session and numbers its messages; their mail files
// are looked at and measured without the lock, once for the whole session.
bool Pop3Session::reserve(const std::shared_ptr<Postbox>& postbox)
{
    {
        DirectoryGuard guard(context_);
        if (!postbox->openSession())
            return false;
        selected_ = postbox;
        mailboxFolder_ = context_.settings().mailboxPath;
    }
    const auto checks = postbox->checkSessionFiles(mailboxFolder_);
    std::vector<std::string> problems;
    for (std::size_t i = 0; i < checks.size(); ++i) {
        if (checks[i].problem == SessionFileCheck::Problem::None)
            continue;
        const std::string& path = postbox->messageEntry(static_cast<int>(i + 1))->mailFilePath;
        switch (checks[i].problem) {
        case SessionFileCheck::Problem::Missing:
            problems.push_back(kLogFileMissing + path);
            break;
        case SessionFileCheck::Problem::NotMailFile:
            problems.push_back(kLogNotMailFile + path);
            break;
        default: {
            std::string text = std::string(kLogFileError) + path + " : ";
            fileErrorText(checks[i].error, text);
            problems.push_back(std::move(text));
            break;
        }
        }
    }
    {
        DirectoryGuard guard(context_);
        postbox->applySessionFiles(checks);
    }
    for (auto& text : problems)
        context_.log(std::move(text));
    return true;
}

Pop3Session::Next Pop3Session::loginFailed(const std::string& name, const char* reply, const Postbox* noPassword,
                                           std::chrono::steady_clock::time_point answerAt)
{
    context_.log(kLogLoginFailed + loggedArgument(name) + kLogLoginFailedFrom + peer_.text);
    if (noPassword)
        context_.log(kLogNoPassword + loggedArgument(noPassword->name()) + kLogNoPasswordEnd);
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
    const bool saved = endTransaction(*postbox, end == TransactionEnd::Quit);
    context_.notify(NotifyPostboxChanged, postbox);
    if (end != TransactionEnd::Quit)
        return Next::End;
    // "+OK" only once the deletions are on disk: a client told so never sees its mail again.
    sendReply(connection_.transport(), saved ? kOk : kLocalError, context_);
    return Next::Quit;
}

bool Pop3Session::endTransaction(Postbox& postbox, bool quit)
{
    DeletionCommit commit;
    {
        DirectoryGuard guard(context_);
        if (!quit)
            postbox.unmarkAll();
        commit = guard->beginDeletions(postbox, mailboxFolder_);
        if (commit.empty()) {
            // Nothing to apply: nothing is written.
            postbox.closeSession();
            selected_.reset();
            return true;
        }
    }
    commit.carryOut();
    std::optional<IndexSnapshot> resave;
    {
        DirectoryGuard guard(context_);
        guard->finishDeletions(commit, resave);
        postbox.closeSession();
        selected_.reset();
    }
    if (resave)
        postbox.writeIndex(std::move(*resave));  // a failure takes the session's error path
    if (!commit.saved())
        context_.log(kLogDeletionsNotSaved + postbox.name() + ": " + commit.failure());
    return commit.saved();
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
