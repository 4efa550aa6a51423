/*
 * Serves SMTP with pipelining, STARTTLS and a port that is TLS from the start. run() passes each
 * line from readCommand() to its handler, and handlers queue their replies in pending_, which goes
 * out in one send once no further client line is waiting, the queue is full or an answer cannot
 * wait. MAIL, RCPT and DATA share sender_, recipients_ and mailRefused_. STARTTLS resets that
 * state, while a handler's Next value decides whether the dialogue goes on.
 */
#include "protocol/smtp/smtp.h"

#include <exception>
#include <vector>

#include "platform/socket.h"
#include "protocol/listener.h"
#include "protocol/session_pool.h"
#include "protocol/serve_connection.h"
#include "protocol/server_tls.h"
#include "protocol/smtp/smtp_mail_from.h"
#include "protocol/smtp/smtp_replies.h"
#include "core/server_context.h"
#include "store/text.h"

namespace postbox {

using namespace smtp;

int SmtpServerThread(ServerContext& context)
{
    // The listener's callback refers to tls, so it has to outlive every connection that
    // runListener() serves.
    SessionTls tls{serverTlsContext(context, kLogTlsUnavailable), false};
    // Without a loaded certificate the TLS port is 0 and the plain port is served alone.
    const std::uint16_t tlsPort = tls.context ? context.options().smtpsPort : 0;
    ListenerSpec spec{context.options().smtpPort, tlsPort, context.SmtpStopEvent, context.SmtpDoneEvent, "SMTP",
                      kLogSocketsFailed, kLogCritical, kBusy, [&context, &tls](Socket& connection, bool implicit) {
                          setSendTimeout(connection.fd(), context.options().smtpCommandTimeout);
                          serveSmtpConnection(connection.fd(), context, SessionTls{tls.context, implicit});
                      },
                      &context.options().smtpAllow, kAccessDenied};
    // Sessions leave the quiet group when readCommand() calls sessionSpoke().
    spec.quietShare = true;
    runListener(context, spec);
    return 0;
}

void serveSmtpConnection(int socket, ServerContext& context, const SessionTls& tls)
{
    serveConnection<SmtpSession>(socket, context, tls, kLogSessionError);
}

// Verbs are matched on four characters, so STARTTLS stands here as STAR and onStartTls() checks
// the rest.
const SmtpSession::Command SmtpSession::kCommands[] = {
    {"HELO", &SmtpSession::onHelo}, {"EHLO", &SmtpSession::onEhlo}, {"MAIL", &SmtpSession::onMail},
    {"SEND", &SmtpSession::onMail}, {"SOML", &SmtpSession::onMail}, {"SAML", &SmtpSession::onMail},
    {"RCPT", &SmtpSession::onRcpt}, {"RSET", &SmtpSession::onRset}, {"VRFY", &SmtpSession::onVrfy},
    {"EXPN", &SmtpSession::onVrfy}, {"HELP", &SmtpSession::onHelp}, {"NOOP", &SmtpSession::onNoop},
    {"QUIT", &SmtpSession::onQuit}, {"TURN", &SmtpSession::onTurn}, {"DATA", &SmtpSession::onData},
    {"STAR", &SmtpSession::onStartTls},
};

SmtpSession::SmtpSession(int socket, ServerContext& context, const SessionTls& tls)
    : context_(context), connection_(socket, tls.context), implicitTls_(tls.implicit)
{
}

void SmtpSession::refuseAfterError()
{
    // The replies of the commands before it go first, in their order.
    pending_.append(kLocalError);
    flush();
}

bool SmtpSession::run()
{
    if (!channel_.attach(connection_.transport()))
        return false;
    channel_.setLineLimit(kMaxCommandLine);
    context_.log(kLogConnection);
    // The handshake comes before the greeting, so that on the TLS port no reply is sent in the
    // clear ahead of it.
    if (implicitTls_ && !startTls())
        return false;
    if (!replyNow(kGreeting))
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
        Handler handler = &SmtpSession::onUnknown;
        for (const auto& command : kCommands)
            if (verb == command.verb)
                handler = command.handler;
        switch ((this->*handler)(line)) {
        case Next::Continue: break;
        case Next::End: flush(); return false;
        case Next::Quit: return true;
        }
    }
    return false;
}

bool SmtpSession::startTls()
{
    return startSessionTls(connection_, channel_, context_, context_.options().smtpCommandTimeout);
}

bool SmtpSession::readCommand(std::string& line)
{
    // Nothing queued waits while the session waits for the client.
    if (!channel_.hasLine("\r\n") && !flush())
        return false;
    const auto timeout = context_.options().smtpCommandTimeout;
    // With limits of 300 s for commands and 30 s for handshakes, the first line has 30 s and later
    // ones 300 s. STARTTLS does not bring the short limit back.
    channel_.setTimeout(commandSeen_ ? timeout : firstCommandTimeout(context_, timeout));
    // A shutdown ends a session that waits for its next command at once.
    channel_.setInterrupt(context_.SessionsStopEvent.fd());
    if (channel_.readLine(line, "\r\n")) {
        // Any line counts, even one run() then refuses as malformed.
        if (!commandSeen_)
            sessionSpoke();
        commandSeen_ = true;
        return true;
    }
    // replyNow() is used here because run() leaves without another flush once this returns false.
    switch (channel_.lastFailure()) {
    case ChannelFailure::LineTooLong:
        context_.log(kLogLineTooLong);
        replyNow(kLineTooLong);
        break;
    case ChannelFailure::TimedOut:
        context_.log(kLogTimedOut);
        break;
    case ChannelFailure::Stopped:
        replyNow(kClosing);
        break;
    default:
        break;  // the peer went away: the session ends quietly
    }
    return false;
}

SmtpSession::Next SmtpSession::reply(std::string_view text)
{
    pending_.append(text);
    // For RSET, NOOP and NOOP sent together, the first two replies wait and the third sends all
    // three. kMaxQueuedReplies is compared with bytes of text, not with a number of replies.
    if (channel_.hasLine("\r\n") && pending_.size() < kMaxQueuedReplies)
        return Next::Continue;  // the client has sent ahead: answered together
    return flush() ? Next::Continue : Next::End;
}

bool SmtpSession::replyNow(std::string_view text)
{
    pending_.append(text);
    return flush();
}

bool SmtpSession::flush()
{
    if (pending_.empty())
        return true;
    std::string out;
    // Emptied before sending, so that refuseAfterError() does not repeat these replies when the
    // send throws.
    out.swap(pending_);
    return sendReply(connection_.transport(), out, context_);
}

SmtpSession::Next SmtpSession::onHelo(const std::string&)
{
    mailRefused_ = false;
    return reply(kHelo);
}

SmtpSession::Next SmtpSession::onEhlo(const std::string&)
{
    // As RSET does, EHLO ends a transaction begun before it.
    recipients_.clear();
    sender_.clear();
    mailRefused_ = false;
    // A size of 0 is announced as it stands; onMail() then applies no limit.
    std::vector<std::string> lines = {kEhloGreeting, kExtPipelining, kExt8BitMime,
                                      kExtSize + std::to_string(context_.options().maxMessageSize)};
    if (connection_.tlsOffered())
        lines.emplace_back(kExtStartTls);
    std::string text;
    // Each line but the last gets "250-", and "250 " marks the end: four lines without STARTTLS
    // give three of the first kind.
    for (std::size_t i = 0; i < lines.size(); ++i)
        text.append(i + 1 < lines.size() ? "250-" : "250 ").append(lines[i]).append("\r\n");
    return reply(text);
}

SmtpSession::Next SmtpSession::onStartTls(const std::string& line)
{
    if (upperCase(line.substr(0, 8)) != "STARTTLS")
        return reply(kUnknown);
    if (connection_.encrypted())
        return reply(kTlsActive);
    if (!connection_.tlsOffered())
        return reply(kUnknown);
    // STARTTLS takes no argument; even one character after the word is refused.
    if (line.size() > 8)
        return reply(kStartTlsSyntax);
    // The go-ahead must leave in the clear before the handshake; reply() could keep it queued when
    // the client has sent ahead.
    if (!replyNow(kReadyForTls))
        return Next::End;
    if (!startTls())
        return Next::End;
    // The session starts again: the client greets anew.
    recipients_.clear();
    sender_.clear();
    mailRefused_ = false;
    return Next::Continue;
}

SmtpSession::Next SmtpSession::onMail(const std::string& line)
{
    recipients_.clear();
    sender_.clear();
    mailRefused_ = false;
    if (line.size() <= kMailSkip)
        return reply(argumentReply(line, kMailSkip, kMailFormat, true, sender_));
    const MailFrom from = parseMailFrom(line.substr(kMailSkip));
    const std::uint64_t limit = context_.options().maxMessageSize;
    const char* refusal = nullptr;
    switch (from.status) {
    case MailFrom::Status::BadSyntax: refusal = kParameterSyntax; break;
    case MailFrom::Status::Unknown: refusal = kParameterUnknown; break;
    case MailFrom::Status::Ok:
        // With a limit of 1000, a declared size of 1000 passes and 1001 is refused. A MAIL that
        // declares none passes here, and receiveMessage() limits the data themselves.
        if (from.size && limit > 0 && *from.size > limit)
            refusal = kTooLarge;
        break;
    }
    if (refusal) {
        // The sender is not stored, so the RCPT and DATA that follow must not be taken as a
        // transaction.
        mailRefused_ = true;
        return reply(refusal);
    }
    // The parameters are no part of the sender, nor of the reply.
    return reply(argumentReply(line.substr(0, kMailSkip) + from.sender, kMailSkip, kMailFormat, true, sender_));
}

SmtpSession::Next SmtpSession::onRcpt(const std::string& line)
{
    if (mailRefused_)
        return reply(kBadSequence);
    // At the limit, an RCPT without an argument still gets argumentReply()'s answer.
    if (recipients_.size() >= kMaxRecipients && line.size() > kRcptSkip)
        return reply(kTooManyRecipients);
    std::string recipient;
    const std::string text = argumentReply(line, kRcptSkip, kRcptFormat, true, recipient);
    if (!recipient.empty())
        recipients_.push_back(std::move(recipient));
    return reply(text);
}

SmtpSession::Next SmtpSession::onRset(const std::string&)
{
    recipients_.clear();
    sender_.clear();
    mailRefused_ = false;
    return reply(kOk);
}

SmtpSession::Next SmtpSession::onVrfy(const std::string& line)
{
    // The argument only shapes the reply; the transaction in progress is left as it is.
    std::string ignored;
    return reply(argumentReply(line, kVrfySkip, kVrfyFormat, true, ignored));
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
    // Sent at once, after whatever is queued, since run() returns on Quit without flushing.
    replyNow(kQuit);
    return Next::Quit;
}

SmtpSession::Next SmtpSession::onTurn(const std::string&)
{
    return reply(kTurn);
}

SmtpSession::Next SmtpSession::onData(const std::string&)
{
    // Without this a client that pipelines would be told to send a message whose MAIL was refused.
    if (mailRefused_)
        return reply(kBadSequence);
    return receiveMessage();
}

SmtpSession::Next SmtpSession::onUnknown(const std::string&)
{
    return reply(kUnknown);
}

}  // namespace postbox
