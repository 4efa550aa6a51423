// A whole SMTP dialogue. Input: byte 0 the send on which the client is gone
// (0: never), byte 1 the file operation that fails (0: none), then everything
// the client sends, after which it half-closes. The session runs on a real
// socket pair against a real store and mailbox folder, as the SMTP listener
// runs it.
//
// After each dialogue: without failures, the replies are exactly those of the
// command table and there is one mail file per message; the directory lock is
// free; every postbox's index file reads back as its entries (unless a file
// operation failed); every linked mail file exists and holds data that cannot
// contain the end-of-data line; with every reply received, the postboxes list
// exactly the messages acknowledged with "250 OK", whatever file operation failed.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>

#include "fuzz/fault_injection.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/gateway_fixture.h"
#include "protocol/smtp/smtp.h"
#include "store/text.h"

namespace {

using namespace postbox;
using postbox::fuzz::GatewayFixture;

constexpr std::string_view kGreeting = "220 WENDMOOR Simple Mail Transfer Service Ready\r\n";
constexpr std::size_t kLineLimit = 2048;  // longest command line taken

GatewayFixture& gateway()
{
    static GatewayFixture fixture;
    return fixture;
}

// The dialogue as the command table describes it, for a client that sends
// the input and half-closes: the exact replies, and how many messages were
// received. Every delivery succeeds here (no failure is injected).
struct Expected {
    std::string replies;
    std::size_t messages = 0;
};

// MAIL's reply for its argument (the text after "MAIL FROM:"): a bracketed
// path followed by a space and words is a path with parameters; the reply
// names the path only. Parameters, each at most once: SIZE=digits (refused
// past the limit), BODY=7BIT or BODY=8BITMIME, nothing else.
std::string mailReply(const std::string& argument)
{
    const std::size_t open = argument.find_first_not_of(' ');
    const std::size_t close = open == std::string::npos ? open : argument.find('>', open);
    const bool withParameters = open != std::string::npos && argument[open] == '<' && close != std::string::npos &&
                                close + 1 < argument.size() && argument[close + 1] == ' ' &&
                                argument.find_first_not_of(' ', close + 1) != std::string::npos;
    if (!withParameters)
        return "250 Mail from " + argument + " OK\r\n";
    bool sizeSeen = false, bodySeen = false, tooLarge = false;
    std::size_t at = close + 1;
    while ((at = argument.find_first_not_of(' ', at)) != std::string::npos) {
        const std::size_t end = std::min(argument.find(' ', at), argument.size());
        const std::string word = upperCase(argument.substr(at, end - at));
        at = end;
        const std::string keyword = word.substr(0, word.find('='));
        const std::string value = word.find('=') == std::string::npos ? std::string() : word.substr(word.find('=') + 1);
        if (keyword == "SIZE") {
            if (sizeSeen || value.empty() || value.size() > 20 ||
                value.find_first_not_of("0123456789") != std::string::npos ||
                (value.size() == 20 && value > "18446744073709551615"))
                return "501 Syntax error in parameters\r\n";
            sizeSeen = true;
            tooLarge = std::stoull(value) > postbox::fuzz::kFuzzMaxMessageSize;
        } else if (keyword == "BODY") {
            if (bodySeen || (value != "7BIT" && value != "8BITMIME"))
                return "501 Syntax error in parameters\r\n";
            bodySeen = true;
        } else {
            return "555 Parameters not recognized\r\n";
        }
    }
    if (tooLarge)
        return "552 Message too large\r\n";
    return "250 Mail from " + argument.substr(0, close + 1) + " OK\r\n";
}

Expected expectedDialogue(std::string_view input)
{
    Expected out;
    out.replies = kGreeting;
    std::size_t recipients = 0;
    bool mailRefused = false;  // MAIL refused for its parameters: RCPT and DATA are refused until a new start
    std::size_t pos = 0;
    auto withArgument = [&](std::string_view line, std::size_t skip, std::string_view before, std::string_view after) {
        if (line.size() <= skip)
            return std::string("500 Invalid Syntax\r\n");
        return "250 " + std::string(before) + std::string(line.substr(skip)) + std::string(after);
    };
    for (;;) {
        const std::size_t end = input.find("\r\n", pos);
        const std::size_t left = input.size() - pos;
        if (end == std::string_view::npos ? left >= kLineLimit + 2 : end - pos > kLineLimit) {
            out.replies += "500 Line too long\r\n";
            return out;
        }
        if (end == std::string_view::npos)
            return out;  // the client went away: the session ends quietly
        std::string_view line = input.substr(pos, end - pos);
        pos = end + 2;
        if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
            out.replies += "500 Syntax error\r\n";
            continue;
        }
        const std::string verb = upperCase(std::string(line.substr(0, 4)));
        if (verb == "HELO") {
            mailRefused = false;
            out.replies += "250 WENDMOOR Simple Mail Transfer Service\r\n";
        } else if (verb == "EHLO") {
            // No certificate here: STARTTLS is not offered.
            recipients = 0;
            mailRefused = false;
            out.replies += "250-WENDMOOR Simple Mail Transfer Service\r\n250-PIPELINING\r\n250-8BITMIME\r\n"
                           "250 SIZE " + std::to_string(postbox::fuzz::kFuzzMaxMessageSize) + "\r\n";
        } else if (verb == "MAIL" || verb == "SEND" || verb == "SOML" || verb == "SAML") {
            recipients = 0;
            mailRefused = false;
            if (line.size() <= 10) {
                out.replies += withArgument(line, 10, "", "");
            } else {
                const std::string reply = mailReply(std::string(line.substr(10)));
                mailRefused = reply.compare(0, 4, "250 ") != 0;
                out.replies += reply;
            }
        } else if (verb == "RCPT") {
            if (mailRefused) {
                out.replies += "503 Bad sequence of commands\r\n";
            } else if (recipients >= 1000 && line.size() > 8) {
                out.replies += "452 Too many recipients\r\n";
            } else {
                out.replies += withArgument(line, 8, "User ", " known here\r\n");
                recipients += line.size() > 8;
            }
        } else if (verb == "RSET" || verb == "NOOP") {
            recipients = verb == "RSET" ? 0 : recipients;
            mailRefused = verb == "RSET" ? false : mailRefused;
            out.replies += "250 OK\r\n";
        } else if (verb == "VRFY" || verb == "EXPN") {
            out.replies += withArgument(line, 5, "", " @host\r\n");
        } else if (verb == "HELP") {
            out.replies += "500 No Help Available\r\n";
        } else if (verb == "QUIT") {
            out.replies += "221 OK\r\n";
            return out;
        } else if (verb == "TURN") {
            out.replies += "502 Sender Role not accepted\r\n";
        } else if (verb == "DATA" && mailRefused) {
            out.replies += "503 Bad sequence of commands\r\n";
        } else if (verb == "DATA") {
            out.replies += "354 Ready to receive data\r\n";
            // The data follow the DATA line's own line end.
            const std::size_t dataEnd = input.find("\r\n.\r\n", pos - 2);
            const std::size_t limit = postbox::fuzz::kFuzzMaxMessageSize;
            // The data bytes before their end, or all that follow when they never end.
            const std::size_t stop = dataEnd == std::string_view::npos ? input.size() : dataEnd;
            const std::size_t size = stop - std::min(pos, stop);
            if (size > 2 * limit) {  // cut off, whether the end came or not
                out.replies += "552 Message too large\r\n";
                return out;
            }
            if (dataEnd == std::string_view::npos) {
                out.replies += "451 Error on local file system\r\n";
                return out;
            }
            pos = dataEnd + 5;
            if (size > limit) {
                out.replies += "552 Message too large\r\n";
                continue;
            }
            out.replies += "250 OK\r\n";
            ++out.messages;
            recipients = 0;
        } else {
            out.replies += "500 Command not understood\r\n";
        }
    }
}

std::size_t mailFileCount(const std::string& folder)
{
    std::size_t count = 0;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        count += entry.path().extension() == ".pof";
    return count;
}

void checkMailFiles(GatewayFixture& fixture)
{
    for (const auto& [key, postbox] : fixture.directory().postboxes()) {
        for (const auto& entry : postbox->entries()) {
            auto data = postbox::fuzz::fileContent(entry.mailFilePath);
            FUZZ_CHECK(data.has_value());
            FUZZ_CHECK(data->find("\r\n.\r\n") == std::string::npos);
            FUZZ_CHECK(data->compare(0, 3, ".\r\n") != 0);
        }
    }
}

// How many messages the client was told are taken: the reply that follows each go-ahead.
std::size_t acknowledged(const std::string& replies)
{
    constexpr std::string_view kGoAhead = "354 Ready to receive data\r\n";
    std::size_t count = 0;
    for (std::size_t at = replies.find(kGoAhead); at != std::string::npos; at = replies.find(kGoAhead, at + 1))
        count += replies.compare(at + kGoAhead.size(), 8, "250 OK\r\n") == 0;
    return count;
}

// How many mail files the postboxes list.
std::size_t listedFiles(GatewayFixture& fixture)
{
    std::set<std::string> files;
    for (const auto& [key, postbox] : fixture.directory().postboxes())
        for (const auto& entry : postbox->entries())
            if (entry.state != MailEntryState::Deleted)
                files.insert(entry.mailFilePath);
    return files.size();
}

void reset(GatewayFixture& fixture)
{
    // Each postbox starts empty: no index file, no index log, and loaded again
    // so that it forgets the log it was appending to.
    for (const auto& [key, postbox] : fixture.directory().postboxes()) {
        removeFile(postbox->indexPath());
        removeFile(indexLogPath(postbox->indexPath()));
        FUZZ_CHECK(postbox->loadIndex());
    }
    postbox::fuzz::ScratchFolder::emptyFolder(fixture.mailFolder());
    fixture.context().settings().nextMailFile = 1;
    fixture.drainNotifications();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    GatewayFixture& fixture = gateway();
    if (size < 2)
        return 0;
    const postbox::fuzz::FaultPlan faults{data[0], data[1]};
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string replies = postbox::fuzz::runDialogue(
        input, faults, [&](int server) { serveSmtpConnection(server, fixture.context()); });
    if (std::getenv("FUZZ_TRACE"))
        std::fwrite(replies.data(), 1, replies.size(), stderr);
    if (faults.failSendAt == 0 && !postbox::fuzz::fileFaultInjected()) {
        const Expected expected = expectedDialogue(input);
        FUZZ_CHECK(replies == expected.replies);
        // One file per message received: data that never ended or were refused leave none.
        FUZZ_CHECK(mailFileCount(fixture.mailFolder()) == expected.messages);
    } else if (faults.failSendAt != 1) {
        FUZZ_CHECK(replies.compare(0, kGreeting.size(), kGreeting) == 0);
    }
    // Every message is listed once it was acknowledged, and only then: a
    // refusal (451) leaves it in no postbox, whatever failed.
    if (faults.failSendAt == 0)
        FUZZ_CHECK(listedFiles(fixture) == acknowledged(replies));
    fixture.checkLockFree();
    fixture.checkPostboxes(!postbox::fuzz::fileFaultInjected());
    checkMailFiles(fixture);
    reset(fixture);
    return 0;
}
