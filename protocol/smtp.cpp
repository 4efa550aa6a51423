/*
 * Listens on the SMTP port and holds one plain SMTP dialogue per connection, sending each reply as
 * soon as it is made. run() reads a line through readCommand(), looks up its first four characters
 * in kCommands and calls the handler, whose Next value decides whether the loop goes on. MAIL and
 * RCPT fill sender_ and recipients_, RSET empties them, and DATA hands over to receiveMessage().
 */
#include "protocol/smtp.h"

#include <exception>

#include "platform/socket.h"
#include "protocol/listener.h"
#include "protocol/smtp_replies.h"
#include "core/server_context.h"
#include "store/text.h"

namespace postbox {

using namespace smtp;

int SmtpServerThread(ServerContext& context)
{
    ListenerSpec spec{context.options().smtpPort, context.SmtpStopEvent, context.SmtpDoneEvent, "SMTP",
                      kLogSocketsFailed, kLogCritical, kBusy, [&context](Socket& connection) {
                          // Keeps a client that stops reading from blocking its session in a send
                          // without end.
                          setSendTimeout(connection.fd(), context.options().smtpCommandTimeout);
                          serveSmtpConnection(connection.fd(), context);
                      }};
    runListener(context, spec);
    return 0;
}

void serveSmtpConnection(int socket, ServerContext& context)
{
    try {
        SmtpSession(socket, context).run();
    } catch (const std::exception&) {
        // The session object is already destroyed here, so the refusal goes out on the descriptor
        // itself.
        context.log(kLogSessionError);
        sendReply(socket, kLocalError, context);
    }
}

// run() compares four characters, so each verb here must be exactly four upper-case letters.
const SmtpSession::Command SmtpSession::kCommands[] = {
    {"HELO", &SmtpSession::onHelo}, {"MAIL", &SmtpSession::onMail}, {"SEND", &SmtpSession::onMail},
    {"SOML", &SmtpSession::onMail}, {"SAML", &SmtpSession::onMail}, {"RCPT", &SmtpSession::onRcpt},
    {"RSET", &SmtpSession::onRset}, {"VRFY", &SmtpSession::onVrfy}, {"EXPN", &SmtpSession::onVrfy},
    {"HELP", &SmtpSession::onHelp}, {"NOOP", &SmtpSession::onNoop}, {"QUIT", &SmtpSession::onQuit},
    {"TURN", &SmtpSession::onTurn}, {"DATA", &SmtpSession::onData},
};

SmtpSession::SmtpSession(int socket, ServerContext& context) : socket_(socket), context_(context) {}

bool SmtpSession::run()
{
    if (!channel_.attach(socket_))
        return false;
    channel_.setLineLimit(kMaxCommandLine);
    context_.log(kLogConnection);
    if (!sendReply(socket_, kGreeting, context_))
        return false;
    recipients_.clear();

    std::string line;
    while (readCommand(line)) {
        // A line holding a line break or a zero byte is never taken, nor echoed.
        if (channel_.lastLineMalformed()) {
            if (reply(kSyntaxError) == Next::End)
                return false;
            continue;
        }
        // The command word is the line's first four characters, upper-cased.
        const std::string verb = upperCase(line.substr(0, 4));
        // A line shorter than four characters matches nothing and stays with onUnknown, while
        // "noop" and "NOOPxyz" both reach onNoop.
        Handler handler = &SmtpSession::onUnknown;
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

bool SmtpSession::readCommand(std::string& line)
{
    // Set before every command, so a limit or interrupt changed on the channel in between does not
    // carry over.
    channel_.setTimeout(context_.options().smtpCommandTimeout);
    // A shutdown ends a session that waits for its next command at once.
    channel_.setInterrupt(context_.SessionsStopEvent.fd());
    if (channel_.readLine(line, "\r\n"))
        return true;
    // Every failure ends the session; a line that is too long and a shutdown are answered first, a
    // timeout is only logged.
    switch (channel_.lastFailure()) {
    case ChannelFailure::LineTooLong:
        context_.log(kLogLineTooLong);
        sendReply(socket_, kLineTooLong, context_);
        break;
    case ChannelFailure::TimedOut:
        context_.log(kLogTimedOut);
        break;
    case ChannelFailure::Stopped:
        sendReply(socket_, kClosing, context_);
        break;
    default:
        break;  // the peer went away: the session ends quietly
    }
    return false;
}

SmtpSession::Next SmtpSession::reply(const char* text)
{
    // A failed send ends the session, as no later reply would reach the client either.
    return sendReply(socket_, text, context_) ? Next::Continue : Next::End;
}

SmtpSession::Next SmtpSession::onHelo(const std::string&)
{
    return reply(kHelo);
}

SmtpSession::Next SmtpSession::onMail(const std::string& line)
{
    // A new MAIL drops the recipients before its argument is looked at, so a refused one loses
    // them too.
    recipients_.clear();
    return replyWithArgument(socket_, context_, line, kMailSkip, kMailFormat, true, sender_) ? Next::Continue
                                                                                             : Next::End;
}

SmtpSession::Next SmtpSession::onRcpt(const std::string& line)
{
    // The list never grows past kMaxRecipients; an RCPT without an argument skips this test and is
    // left to replyWithArgument().
    if (recipients_.size() >= kMaxRecipients && line.size() > kRcptSkip)
        return reply(kTooManyRecipients);
    std::string recipient;
    if (!replyWithArgument(socket_, context_, line, kRcptSkip, kRcptFormat, true, recipient))
        return Next::End;
    if (!recipient.empty())
        recipients_.push_back(std::move(recipient));
    return Next::Continue;
}

SmtpSession::Next SmtpSession::onRset(const std::string&)
{
    recipients_.clear();
    sender_.clear();
    return reply(kOk);
}

SmtpSession::Next SmtpSession::onVrfy(const std::string& line)
{
    std::string ignored;
    return replyWithArgument(socket_, context_, line, kVrfySkip, kVrfyFormat, true, ignored) ? Next::Continue
                                                                                             : Next::End;
}

SmtpSession::Next SmtpSession::onHelp(const std::string&)
{
    return reply(kNoHelp);
}

SmtpSession::Next SmtpSession::onNoop(const std::string&)
{
    return reply(kOk);
}

SmtpSession::Next SmtpSession::onQuit(const std::string&)
{
    // The result does not matter: the session ends either way.
    sendReply(socket_, kQuit, context_);
    return Next::Quit;
}

SmtpSession::Next SmtpSession::onTurn(const std::string&)
{
    return reply(kTurn);
}

SmtpSession::Next SmtpSession::onData(const std::string&)
{
    return receiveMessage();
}

SmtpSession::Next SmtpSession::onUnknown(const std::string&)
{
    return reply(kUnknown);
}

std::string SmtpSession::postboxNameOf(const std::string& recipient)
{
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
    std::string name = recipient;
    std::size_t start = 0;
    while (start < name.size() && isSpace(name[start]))
        ++start;
    name.erase(0, start);
    if (auto at = name.find('@'); at != std::string::npos)
        name.resize(at);
    if (!name.empty() && name.front() == '<')
        name.erase(0, 1);
    start = 0;
    while (start < name.size() && isSpace(name[start]))
        ++start;
    // The end > start test stops on a name of blanks alone, which comes back empty.
    std::size_t end = name.size();
    while (end > start && isSpace(name[end - 1]))
        --end;
    return name.substr(start, end - start);
}

}  // namespace postbox
