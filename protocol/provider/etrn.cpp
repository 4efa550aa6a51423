/*
 * Asks an SMTP server over one connection to start delivering held mail, and logs each outcome.
 * etrnRequest() builds a conversation and runs it once: connect, greeting, EHLO, STARTTLS where it
 * applies, ETRN, QUIT. The steps share one connection and pass along a single Reply, which each
 * command overwrites, so a reply must be used before the next command is sent. Transport errors
 * and unexpected codes before the ETRN end in failed(), which logs the reason and gives the false
 * that run() returns.
 */
#include "protocol/provider/etrn.h"

#include <unistd.h>

#include <cctype>
#include <string>
#include <vector>

#include "core/server_context.h"
#include "protocol/provider/client_connection.h"
#include "protocol/provider/provider_target.h"

namespace postbox {

namespace {

// One SMTP reply: its code (0 when the lines were no reply) and its lines.
struct Reply {
    int code = 0;
    std::vector<std::string> lines;
    std::string firstLine() const { return lines.empty() ? std::string() : lines.front(); }
};

// The limit is tested before a line is stored: 100 lines pass, the 101st fails, so endless
// continuation lines cannot keep the loop going.
constexpr std::size_t kMostReplyLines = 100;

// Reads one reply, its continuation lines included. False, with error set,
// when the connection failed or what came is no SMTP reply.
bool readReply(ClientConnection& connection, Reply& reply, std::string& error)
{
    // Callers reuse one Reply, so the code and lines of the previous command must go first. After
    // a failure it may hold part of a reply.
    reply = {};
    for (;;) {
        std::string line;
        if (!connection.readLine(line, error))
            return false;
        // The length is tested before any index is read, and the casts keep bytes above 127 from
        // reaching isdigit() as negative values.
        const bool wellFormed = line.size() >= 3 && std::isdigit(static_cast<unsigned char>(line[0])) &&
                                std::isdigit(static_cast<unsigned char>(line[1])) &&
                                std::isdigit(static_cast<unsigned char>(line[2])) &&
                                (line.size() == 3 || line[3] == ' ' || line[3] == '-');
        // Three digits are certain here, so stoi() cannot throw.
        const int code = wellFormed ? std::stoi(line.substr(0, 3)) : 0;
        // All lines of a reply must carry the same code: "250-" followed by "550 " is rejected.
        if (!wellFormed || (reply.code != 0 && code != reply.code) || reply.lines.size() >= kMostReplyLines) {
            error = "not an SMTP reply: " + line.substr(0, 80);
            return false;
        }
        reply.code = code;
        reply.lines.push_back(line);
        // A hyphen after the code announces another line; a space or a bare code ends the reply.
        if (line.size() == 3 || line[3] == ' ')
            return true;
    }
}

// Sends a command and reads its reply.
bool command(ClientConnection& connection, const std::string& text, Reply& reply, std::string& error)
{
    return connection.sendLine(text, error) && readReply(connection, reply, error);
}

// The keywords of an EHLO reply, upper-cased, from its second line on.
bool offers(const Reply& ehlo, const std::string& keyword)
{
    // The first line holds the server's own greeting text, not a keyword.
    for (std::size_t i = 1; i < ehlo.lines.size(); ++i) {
        if (ehlo.lines[i].size() <= 4)
            continue;
        // For "250-SIZE 1000" the space is at 8, so 8 - 4 = 4 characters give "SIZE". Without a
        // space the length stays huge and substr() stops at the end of the line.
        std::string word = ehlo.lines[i].substr(4, ehlo.lines[i].find(' ', 4) - 4);
        for (char& c : word)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (word == keyword)
            return true;
    }
    return false;
}

// The name the gateway greets with: this machine's.
std::string ownName()
{
    // The zeroed last byte is never handed to gethostname(), so even a truncated name is
    // terminated.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0')
        return "localhost";
    return name;
}

// One ETRN conversation; false, with error set, when it broke off before
// the server answered the ETRN.
class EtrnConversation {
public:
    EtrnConversation(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account)
        : context_(context), target_(target), account_(account),
          server_(target.host + ":" + std::to_string(target.port))
    {
    }

    // Also false when the server answers the ETRN with a refusal, which is logged as such and not
    // as a failure.
    bool run()
    {
        context_.log(kLogEtrnAttempt + server_);
        if (account_.name.empty())
            return failed("no host name to ask for");
        // The name goes into a command line as it is; a line break would end the ETRN and start
        // another command.
        if (account_.name.find_first_of("\r\n") != std::string::npos)
            return failed("the host name holds a line break");
        const ServiceOptions& options = context_.options();
        std::string error;
        connection_ = ClientConnection::open(target_.host, target_.port, options.fingerConnectTimeout,
                                             context_.SessionsAbortEvent.fd(), error);
        if (!connection_)
            return failed(error);
        connection_->setTimeout(options.fingerReadTimeout);
        Reply reply;
        if (!readReply(*connection_, reply, error))
            return failed(error);
        if (reply.code != 220)
            return refused("greeting", reply);
        if (!hello(reply))
            return false;
        if (offers(reply, "STARTTLS") && !target_.plain && !startTls(reply))
            return false;
        if (!command(*connection_, "ETRN " + account_.name, reply, error))
            return failed(error);
        // For example, 250 and 253 count as accepted, 458 as refused. This is settled before QUIT
        // overwrites the reply.
        const bool accepted = reply.code >= 250 && reply.code <= 253;
        for (const std::string& line : reply.lines)
            context_.log((accepted ? kLogEtrnAccepted : kLogEtrnRefused) + server_ + ": " + line,
                         accepted ? LogLevel::Info : LogLevel::Warning);
        command(*connection_, "QUIT", reply, error);  // the request is made; a lost goodbye changes nothing
        return accepted;
    }

private:
    bool failed(const std::string& reason)
    {
        context_.log(kLogEtrnFailed + server_ + ": " + reason, LogLevel::Warning);
        return false;
    }

    bool refused(const char* step, const Reply& reply)
    {
        return failed(std::string(step) + " refused: " + reply.firstLine());
    }

    bool hello(Reply& reply)
    {
        std::string error;
        if (!command(*connection_, "EHLO " + ownName(), reply, error))
            return failed(error);
        if (reply.code != 250)
            return refused("EHLO", reply);
        return true;
    }

    // STARTTLS, the handshake checked as the account says, and EHLO again.
    bool startTls(Reply& reply)
    {
        std::string error;
        if (!command(*connection_, "STARTTLS", reply, error))
            return failed(error);
        if (reply.code != 220)
            return refused("STARTTLS", reply);
        auto tls = TlsContext::client({account_.caFile, account_.fingerprintSha256}, error);
        if (!tls)
            return failed(error);
        if (!connection_->startTls(tls, error))
            return failed("TLS: " + error);
        // The EHLO reply from before the handshake no longer counts; this one replaces it in the
        // caller's reply.
        return hello(reply);
    }

    // References only: context, target and account must outlive the conversation, which holds in
    // etrnRequest(), where it ends within one statement.
    ServerContext& context_;
    const ProviderTarget& target_;
    const ProviderAccount& account_;
    const std::string server_;
    std::unique_ptr<ClientConnection> connection_;
};

}  // namespace

bool etrnRequest(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account)
{
    return EtrnConversation(context, target, account).run();
}

}  // namespace postbox
