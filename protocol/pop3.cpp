// The POP3 listener and the authorization state of a session.

#include "protocol/pop3.h"

#include <exception>

#include "platform/socket.h"
#include "protocol/listener.h"
#include "protocol/pop3_replies.h"
#include "core/server_context.h"
#include "store/text.h"

namespace postbox {

using namespace pop3;

int Pop3ServerThread(ServerContext& context)
{
    ListenerSpec spec{context.options().pop3Port, context.Pop3StopEvent, context.Pop3DoneEvent,
                      kLogSocketsFailed, kLogCritical, [&context](Socket& connection) {
                          setSendTimeout(connection.fd(), context.options().pop3Timeout);
                          servePop3Connection(connection.fd(), context);
                      }};
    runListener(context, spec);
    return 0;
}

void servePop3Connection(int socket, ServerContext& context)
{
    try {
        pop3Session(socket, context);
    } catch (const std::exception&) {
        context.log(kLogSessionError);
        sendReply(socket, kLocalError, context);
    }
}

bool readPop3Command(int socket, LineChannel& channel, ServerContext& context, std::string& line)
{
    if (channel.readLine(line, "\r\n"))
        return true;
    switch (channel.lastFailure()) {
    case ChannelFailure::LineTooLong:
        context.log(kLogLineTooLong);
        sendReply(socket, kLineTooLong, context);
        break;
    case ChannelFailure::TimedOut:
        context.log(kLogTimedOut);
        break;
    default:
        break;
    }
    return false;
}

namespace {

// One connection's authorization state. The selected postbox's session is
// closed on every way out, an error raised included.
class Pop3Session {
public:
    Pop3Session(int socket, ServerContext& context) : socket_(socket), context_(context) {}
    ~Pop3Session() { release(); }
    Pop3Session(const Pop3Session&) = delete;
    Pop3Session& operator=(const Pop3Session&) = delete;

    bool run();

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
    Next onUnknown(const std::string& line);
    Next runTransaction(DirectoryGuard& guard);
    // Applies the deletions (after QUIT only; otherwise every mark is undone) and releases the postbox.
    void endTransaction(PostboxDirectory& directory, Postbox& postbox, bool quit);
    void release();
    static std::string argumentOf(const std::string& line)
    {
        return line.size() > kArgumentSkip ? line.substr(kArgumentSkip) : std::string();
    }

    int socket_;
    ServerContext& context_;
    LineChannel channel_{4096};
    std::shared_ptr<Postbox> selected_;
};

const Pop3Session::Command Pop3Session::kCommands[] = {
    {"USER", &Pop3Session::onUser},
    {"PASS", &Pop3Session::onPass},
    {"QUIT", &Pop3Session::onQuit},
};

bool Pop3Session::run()
{
    if (!channel_.attach(socket_))
        return false;
    channel_.setLineLimit(kMaxCommandLine);
    channel_.setTimeout(context_.options().pop3Timeout);
    if (!sendReply(socket_, kGreeting, context_))
        return false;
    context_.log(kLogConnection);

    std::string line;
    while (readPop3Command(socket_, channel_, context_, line)) {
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

Pop3Session::Next Pop3Session::onUser(const std::string& line)
{
    release();
    const std::string name = argumentOf(line);
    DirectoryGuard guard(context_);
    auto postbox = name.empty() ? nullptr : guard->find(name);
    const char* reply = kUserUnknown;
    if (postbox) {
        if (postbox->openSession()) {
            selected_ = postbox;
            reply = kUserAccepted;
        } else {
            reply = kLockFailed;
        }
    }
    if (!sendReply(socket_, reply, context_)) {
        release();
        return Next::End;
    }
    return Next::Continue;
}

Pop3Session::Next Pop3Session::onPass(const std::string& line)
{
    if (!selected_)
        return sendReply(socket_, kPasswordNotAccepted, context_) ? Next::Continue : Next::End;

    DirectoryGuard guard(context_);
    if (!selected_->checkPassword(argumentOf(line))) {
        if (!sendReply(socket_, kInvalidPassword, context_)) {
            guard.release();
            release();
            return Next::End;
        }
        return Next::Continue;
    }
    if (!sendReply(socket_, kPasswordAccepted, context_)) {
        guard.release();
        release();
        return Next::End;
    }
    return runTransaction(guard);
}

// The transaction state, with the lock held from the accepted PASS until the
// deletions are applied and the index saved. Only QUIT applies deletions: a
// session that breaks off keeps every message, as mail readers expect.
Pop3Session::Next Pop3Session::runTransaction(DirectoryGuard& guard)
{
    std::shared_ptr<Postbox> postbox = selected_;
    TransactionEnd end = TransactionEnd::Failed;
    try {
        end = pop3Transaction(socket_, channel_, *postbox, context_);
    } catch (...) {
        endTransaction(guard.directory(), *postbox, false);
        try {
            postbox->saveIndex();
        } catch (const std::exception&) {
            // already on the error path; the index keeps its previous content
        }
        context_.notify(NotifyPostboxChanged, postbox);
        throw;
    }
    endTransaction(guard.directory(), *postbox, end == TransactionEnd::Quit);
    postbox->saveIndex();
    guard.release();
    context_.notify(NotifyPostboxChanged, postbox);
    if (end != TransactionEnd::Quit)
        return Next::End;
    sendReply(socket_, kOk, context_);
    return Next::Quit;
}

void Pop3Session::endTransaction(PostboxDirectory& directory, Postbox& postbox, bool quit)
{
    if (!quit)
        postbox.unmarkAll();
    directory.commitDeletions(postbox);
    postbox.closeSession();
    selected_.reset();
}

Pop3Session::Next Pop3Session::onQuit(const std::string&)
{
    release();
    sendReply(socket_, kOk, context_);
    return Next::Quit;
}

Pop3Session::Next Pop3Session::onUnknown(const std::string&)
{
    if (!sendReply(socket_, kUnknown, context_)) {
        release();
        return Next::End;
    }
    return Next::Continue;
}

}  // namespace

bool pop3Session(int socket, ServerContext& context)
{
    Pop3Session session(socket, context);
    return session.run();
}

}  // namespace postbox
