// The not-authenticated state: STARTTLS, LOGIN and AUTHENTICATE PLAIN, with
// the rules POP3 keeps (a postbox without a password opens to this machine
// only; an unknown name fails like a wrong password, after the same delay).

#include <algorithm>
#include <cstdio>
#include <exception>

#include "core/log_text.h"
#include "core/server_context.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_session.h"
#include "protocol/server_tls.h"
#include "store/password.h"

namespace postbox {

using namespace imap;

namespace {

constexpr const char* kLogLoginFailed = "IMAP login failed for ";
constexpr const char* kLogLoginFailedFrom = " from ";
constexpr const char* kLogNoPassword = "IMAP login refused: postbox ";
constexpr const char* kLogNoPasswordEnd = " has no password";

// What a name no postbox has is checked against: a verifier of a password nobody is given.
const std::string& unknownNameVerifier()
{
    // Hashed on the first call and then kept, so a later unknown name costs one verification and
    // not a fresh hash on top of it.
    static const std::string verifier = hashPassword("\x01 no postbox has this IMAP name \x01");
    return verifier;
}

// Shifts six bits in per character and takes a byte out whenever eight are there. "AGI=" gives 0,
// 6 and 8, which make the bytes 0x00 and 0x62 ("b"); the two bits left over are dropped. Gives
// nothing for a character outside the alphabet, for data after "=", for more than two "=" or for a
// length that is not a multiple of four. Empty text decodes to an empty string.
std::optional<std::string> decodeBase64(const std::string& text)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    std::size_t padding = 0;
    for (char c : text) {
        if (c == '=') {
            ++padding;
            continue;
        }
        const auto at = alphabet.find(c);
        if (at == std::string::npos || padding > 0)
            return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Bits already given out stay in the upper part of the word until they are shifted off
            // the top, so the mask is what keeps them out of this byte.
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    if (padding > 2 || (text.size() % 4) != 0)
        return std::nullopt;
    return out;
}

}  // namespace

// True only when TLS is required, the connection is still in clear text and the peer is not this
// machine; LOGIN and AUTHENTICATE both ask here before checking a password.
bool ImapSession::clearTextRefused() const
{
    return context_.options().requireTls && !connection_.encrypted() && !peer_.local;
}

bool ImapSession::startSessionTlsOnly()
{
    std::string reason;
    if (!connection_.startTls(context_.options().handshakeTimeout, context_.SessionsStopEvent.fd(), reason)) {
        context_.log(kLogTlsFailed + reason);
        return false;
    }
    // Nothing sent before the handshake counts as a command.
    in_.clear();
    // The parser may hold half a command read in clear text; a new one keeps encrypted bytes from
    // completing it.
    parser_ = CommandParser(parserLimits());
    return true;
}

void ImapSession::onStartTls(const std::string& tag, ImapArgs&)
{
    if (connection_.encrypted()) {
        bad(tag, kTlsActive);
        return;
    }
    if (!connection_.tlsOffered()) {
        no(tag, kNoTls);
        return;
    }
    ok(tag, kBeginTls);
    // The OK has to leave in clear text before the handshake begins. If either step fails there is
    // no agreed state to go on in, so the session ends.
    if (!flush() || !startSessionTlsOnly())
        state_ = State::Logout;
}

void ImapSession::onLogin(const std::string& tag, ImapArgs& args)
{
    auto name = args.astring();
    auto password = args.astring();
    if (!name || !password || !args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    if (clearTextRefused()) {
        no(tag, kLoginDisabled);
        return;
    }
    logIn(tag, *name, *password);
}

// Asks for the SASL response and waits for one line of it. Nothing comes back when sending or
// receiving fails or when the parser reports anything but a line, such as one that is too long;
// onAuthenticate then ends the session.
std::optional<std::string> ImapSession::readSaslResponse()
{
    out_ += kAuthContinue;
    if (!flush())
        return std::nullopt;
    // The response is no command: read as one, its first characters would be taken for a tag.
    parser_.expectLine();
    for (;;) {
        const bool progressed = feedParser();
        if (parser_.hasEvent()) {
            ParseEvent event = parser_.takeEvent();
            if (event.kind == ParseEvent::Kind::Line)
                return event.line;
            return std::nullopt;
        }
        // Bytes already received are used up before waiting for more, since the whole line may be
        // among them.
        if (progressed && !in_.empty())
            continue;
        if (!receiveMore(commandWait_))
            return std::nullopt;
    }
}

void ImapSession::onAuthenticate(const std::string& tag, ImapArgs& args)
{
    auto mechanism = args.atom();
    if (!mechanism) {
        bad(tag, kSyntax);
        return;
    }
    if (*mechanism != "PLAIN") {
        no(tag, kUnsupportedMechanism);
        return;
    }
    // Refused before the response is asked for, so that a client without TLS is not invited to
    // send its password.
    if (clearTextRefused()) {
        no(tag, kLoginDisabled);
        return;
    }
    // The response may come on the command line itself; only without one is the client prompted
    // for it.
    std::optional<std::string> response = args.astring();
    if (!response) {
        response = readSaslResponse();
        if (!response) {
            state_ = State::Logout;
            return;
        }
        if (*response == "*") {
            bad(tag, kCancelled);
            return;
        }
    }
    // A lone "=" stands for an empty response, which holds no NUL and so ends in the syntax answer
    // below.
    auto decoded = *response == "=" ? std::optional<std::string>("") : decodeBase64(*response);
    // authorization identity, NUL, authentication identity, NUL, password
    const std::size_t first = decoded ? decoded->find('\0') : std::string::npos;
    // When the first NUL is missing, npos is passed on as it is; npos + 1 would wrap to 0 and
    // search from the start. For NUL "bob" NUL "pw" the positions are 0 and 4, which gives an
    // empty authorize, the name "bob" and the password "pw".
    const std::size_t second = first == std::string::npos ? first : decoded->find('\0', first + 1);
    if (second == std::string::npos) {
        bad(tag, kInvalidSaslPlain);
        return;
    }
    const std::string authorize = decoded->substr(0, first);
    const std::string name = decoded->substr(first + 1, second - first - 1);
    const std::string password = decoded->substr(second + 1);
    // One may log in only as oneself.
    if (!authorize.empty() && authorize != name) {
        // Goes through logIn instead of being answered here, so that a refusal takes the same
        // delay and counts as a login failure too.
        logIn(tag, "\x01", password);
        return;
    }
    logIn(tag, name, password);
}

// Shared end of LOGIN and AUTHENTICATE. A login that succeeds is answered at once; only refused
// credentials wait for answerAt.
void ImapSession::logIn(const std::string& tag, const std::string& name, const std::string& password)
{
    // Every refusal is answered at the same time after the command, however
    // long its check took.
    const auto answerAt = std::chrono::steady_clock::now() + context_.options().pop3LoginFailureDelay;
    std::shared_ptr<Postbox> postbox;
    std::string verifier;
    {
        // The lock covers the lookup and the copy of the verifier only, so that the slow password
        // check does not hold up others who need the directory.
        DirectoryGuard guard(context_);
        postbox = name.empty() ? nullptr : guard->find(name);
        if (postbox)
            verifier = postbox->password();
    }
    bool accepted = false;
    bool noPassword = false;
    if (!postbox) {
        // The result is dropped on purpose: the call is there to spend the time a wrong password
        // for a known name would.
        verifyPassword(unknownNameVerifier(), password);
    } else if (verifier.empty()) {
        // Without a password set, whatever the client sent is not looked at; where it connects
        // from decides alone.
        accepted = peer_.local;
        noPassword = !accepted;
    } else {
        accepted = verifyPassword(verifier, password);
    }
    if (accepted) {
        try {
            mailbox_ = ImapMailbox::of(postbox);
            mailbox_->syncInbox(context_, true);
        } catch (const std::exception& e) {
            // The password was right but the folder state did not open or sync: the session stays
            // unauthenticated, and this neither waits nor counts as a login failure.
            mailbox_.reset();
            context_.log(kLogStateFailed + postbox->name() + ": " + e.what());
            no(tag, kFoldersUnavailable);
            return;
        }
        state_ = State::Authenticated;
        // snprintf cuts the text at 511 characters rather than write past the buffer.
        char text[512];
        std::snprintf(text, sizeof text, kLoginDone, capabilities().c_str());
        ok(tag, text);
        return;
    }
    context_.log(kLogLoginFailed + loggedArgument(name) + kLogLoginFailedFrom + peer_.text);
    if (noPassword)
        context_.log(kLogNoPassword + loggedArgument(postbox->name()) + kLogNoPasswordEnd);
    // The answer waits, so that passwords cannot be tried at speed; a shutdown cuts the wait short.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(answerAt - std::chrono::steady_clock::now());
    // The rest of the delay was rounded up to whole milliseconds, so 0.4 ms left waits 1 ms and
    // the answer is not early. If the check took longer than the delay, nothing is left to wait
    // for.
    if (left.count() > 0 && context_.SessionsStopEvent.wait(left)) {
        state_ = State::Logout;
        return;
    }
    no(tag, kLoginFailed);
    // The count runs over the whole connection and both commands; the last NO still goes out ahead
    // of the BYE.
    if (++loginFailures_ >= kMaxLoginFailures) {
        out_ += kByeLoginFailures;
        state_ = State::Logout;
    }
}

}  // namespace postbox
