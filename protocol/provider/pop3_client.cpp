// The POP3 side of collecting (RFC 1939, with STLS and PIPELINING from RFC
// 2449): UIDL names the messages, LIST sizes them, RETR streams each into a
// mail file as the dot-stuffed data it already is, and DELE marks those
// stored here, which the server removes at QUIT.

#include <algorithm>
#include <charconv>

#include "protocol/provider/login_refusal.h"
#include "protocol/provider/mailbox_client.h"
#include "store/text.h"

namespace postbox {

namespace {

// Bounds a single status or listing line; message bodies are read by readDotted and do not pass
// through this limit.
constexpr std::size_t kLineLimit = 4096;
// Commands sent at once when the server pipelines.
constexpr std::size_t kPipelineDepth = 32;

bool positive(const std::string& line)
{
    return line.rfind("+OK", 0) == 0;
}

// "N REST" of a listing line; false when N is not a number.
bool numberAndRest(const std::string& line, std::uint32_t& number, std::string& rest)
{
    const std::size_t blank = line.find(' ');
    if (blank == std::string::npos)
        return false;
    // The digits must reach right up to the blank: "12 abc" gives 12 and "abc", while "12x abc", a
    // leading blank or a number above 4294967295 is turned down.
    const auto [end, ec] = std::from_chars(line.data(), line.data() + blank, number);
    if (ec != std::errc() || end != line.data() + blank)
        return false;
    rest = line.substr(line.find_first_not_of(' ', blank) == std::string::npos ? line.size()
                                                                                : line.find_first_not_of(' ', blank));
    return true;
}

// One POP3 session over a channel. Replies carry no tag, so they are matched to commands purely by
// order, and each method must read all the replies it asked for before the next one sends. A
// server's refusal goes through failed() and leaves broken_ alone; a channel failure goes through
// lost(), which sets it.
class Pop3Client : public MailboxClient {
public:
    Pop3Client(const ProviderTarget& target, const ProviderAccount& account, MailboxConnection connection)
        : target_(target), account_(account), channel_(std::move(connection.channel)),
          startTls_(std::move(connection.startTls))
    {
    }

    bool open() override;
    bool list(const std::function<void(ProviderMessage)>& visit) override;
    bool fetch(const std::vector<ProviderMessage>& messages, MessageSink& sink) override;
    bool remove(const std::vector<ProviderMessage>& messages, std::size_t& refused) override;
    bool senderFields(const ProviderMessage& message, std::string& fields) override;
    bool close() override;

private:
    bool readLine(std::string& line)
    {
        // lost() returns false, so the right side only records the failure and the whole
        // expression is still false.
        return channel_->readLine(line, kLineLimit) == ProviderChannel::Status::Ok || lost();
    }
    // Names what the next replies answer, for a failure line.
    void reading(const std::string& what) { reading_ = what; }
    bool send(const std::string& text)
    {
        return channel_->send(text) == ProviderChannel::Status::Ok || lost();
    }
    // Sends a command and reads its status line; false (with error_) unless +OK.
    bool command(const std::string& text, const std::string& what);
    // The lines of a multi-line reply, dot-stuffing taken off.
    bool readListing(const std::function<void(const std::string&)>& visit);
    bool failed(const std::string& what)
    {
        error_ = what;
        return false;
    }
    bool lost()
    {
        broken_ = true;
        error_ = channelFailureText(*channel_, reading_);
        return false;
    }

    // Held by reference: the target and the account must outlive the client.
    const ProviderTarget& target_;
    const ProviderAccount& account_;
    std::unique_ptr<ProviderChannel> channel_;
    ClientTlsStarter startTls_;
    bool pipelining_ = false;
    bool stls_ = false;
    std::string reading_ = "greeting";
};

bool Pop3Client::command(const std::string& text, const std::string& what)
{
    // Cut at the first blank, so that a failure line says "PASS reply" and not the password that
    // follows.
    reading(text.substr(0, text.find(' ')) + " reply");
    std::string line;
    if (!send(text + "\r\n") || !readLine(line))
        return false;
    if (!positive(line))
        return failed(what + ": " + line);
    return true;
}

bool Pop3Client::readListing(const std::function<void(const std::string&)>& visit)
{
    std::string line;
    while (readLine(line)) {
        // The end mark is tested before unstuffing: "." ends the listing, while a data line "."
        // arrives as ".." and is visited as ".".
        if (line == ".")
            return true;
        if (!line.empty() && line.front() == '.')
            line.erase(0, 1);
        visit(line);
    }
    return false;
}

bool Pop3Client::open()
{
    std::string line;
    if (!readLine(line))
        return false;
    if (!positive(line))
        return failed("unexpected greeting: " + line);
    // Run once on the connection as it starts and once more after STLS, as a server may offer
    // other capabilities under TLS.
    auto readCapabilities = [this] {
        reading("CAPA reply");
        std::string reply;
        if (!send("CAPA\r\n") || !readLine(reply))
            return false;
        if (!positive(reply))
            return true;  // a server without CAPA offers nothing more
        return readListing([this](const std::string& capability) {
            const std::string upper = upperCase(capability);
            if (upper == "PIPELINING")
                pipelining_ = true;
            if (upper == "STLS")
                stls_ = true;
        });
    };
    if (!readCapabilities())
        return false;
    // Without implicit TLS or an explicit plain target, the login is not reached unless STLS
    // succeeds. startTls_ must then hold a callable.
    if (!target_.implicitTls && !target_.plain) {
        if (!stls_)
            return failed("the server offers no STLS");
        if (!command("STLS", "STLS refused"))
            return false;
        std::string reason;
        auto tls = startTls_(channel_->transport().fd(), reason);
        if (!tls)
            return failed(reason);
        channel_->setTransport(std::move(tls));
        // Forgets what was offered before TLS; pipelining is used again only if the second CAPA
        // reply names it.
        pipelining_ = false;
        if (!readCapabilities())
            return false;
    }
    // A line break in either would end the USER or PASS line early and send the rest as a separate
    // command. The error lacks the refusal prefix, so it is not reported as a refused password.
    if ((account_.name + account_.password).find_first_of("\r\n") != std::string::npos)
        return failed("the account cannot be sent");
    // A -ERR here or to PASS gives "login refused: " and the server's line, the form
    // isLoginRefusal looks for.
    if (!command("USER " + account_.name, kLoginRefused))
        return false;
    // The reply to PASS may name the password's fault but never the password.
    return command("PASS " + account_.password, kLoginRefused);
}

bool Pop3Client::list(const std::function<void(ProviderMessage)>& visit)
{
    // UIDL first, then LIST; both come in message-number order.
    std::vector<std::pair<std::uint32_t, std::string>> ids;
    if (!command("UIDL", "the server offers no UIDL"))
        return false;
    reading("UIDL listing");
    bool bad = false;
    // An unreadable line is only noted, so that the listing is read to its end and the session
    // stays in step; the whole list then fails.
    if (!readListing([&](const std::string& line) {
            std::uint32_t number = 0;
            std::string id;
            if (numberAndRest(line, number, id) && !id.empty())
                ids.emplace_back(number, std::move(id));
            else
                bad = true;
        }))
        return false;
    if (bad)
        return failed("the server's UIDL listing cannot be read");
    std::sort(ids.begin(), ids.end());
    if (!command("LIST", "LIST refused"))
        return false;
    reading("LIST listing");
    return readListing([&](const std::string& line) {
        std::uint32_t number = 0;
        std::string rest;
        // Lines that cannot be read, and numbers UIDL did not name, are passed over: without an id
        // a message cannot be recorded as collected.
        if (!numberAndRest(line, number, rest))
            return;
        // Stays 0 when the server's size is not a number.
        std::uint64_t size = 0;
        std::from_chars(rest.data(), rest.data() + rest.size(), size);
        // The empty string sorts before any id, so the search lands on the first pair with this
        // number.
        auto it = std::lower_bound(ids.begin(), ids.end(), std::make_pair(number, std::string()));
        if (it != ids.end() && it->first == number)
            visit({std::move(it->second), size, number});
    });
}

bool Pop3Client::fetch(const std::vector<ProviderMessage>& messages, MessageSink& sink)
{
    const std::size_t depth = pipelining_ ? kPipelineDepth : 1;
    std::size_t sent = 0;
    reading("RETR reply");
    for (std::size_t done = 0; done < messages.size(); ++done) {
        // Sends the next batch once all replies to the last one are read. With pipelining, 70
        // messages go out as 32, 32 and 6; without it, one at a time.
        if (sent == done) {
            std::string batch;
            for (; sent < messages.size() && sent < done + depth; ++sent)
                batch += "RETR " + std::to_string(messages[sent].key) + "\r\n";
            if (!send(batch))
                return false;
        }
        std::string line;
        if (!readLine(line))
            return false;
        // A refusal is a single line with no data after it, so the sink hears nothing of this
        // message and the next reply belongs to the next one.
        if (!positive(line))
            continue;  // gone meanwhile: left for the next collection
        StoredFormWriter& writer = sink.begin(messages[done].size);
        const bool complete = channel_->readDotted(writer) == ProviderChannel::Status::Ok;
        // The sink is told of a cut-off message too, before the session is given up, so that it
        // can finish with the writer it handed out.
        sink.end(messages[done], complete);
        if (!complete)
            return lost();
    }
    return true;
}

bool Pop3Client::remove(const std::vector<ProviderMessage>& messages, std::size_t& refused)
{
    const std::size_t depth = pipelining_ ? kPipelineDepth : 1;
    refused = 0;
    // Cleared so that, when this returns true, any text in error_ comes from a refusal in this
    // call; with several, the last one stands.
    error_.clear();
    reading("DELE reply");
    for (std::size_t at = 0; at < messages.size(); at += depth) {
        std::string batch;
        const std::size_t end = std::min(messages.size(), at + depth);
        for (std::size_t i = at; i < end; ++i)
            batch += "DELE " + std::to_string(messages[i].key) + "\r\n";
        if (!send(batch))
            return false;
        // Reads one reply for each DELE of the batch, going on after a refusal, since replies left
        // unread would be taken for those of a later command.
        for (std::size_t i = at; i < end; ++i) {
            std::string line;
            if (!readLine(line))
                return false;
            if (!positive(line)) {
                ++refused;
                error_ = "DELE refused: " + line;
            }
        }
    }
    return true;
}

bool Pop3Client::senderFields(const ProviderMessage& message, std::string& fields)
{
    constexpr std::size_t kFieldsLimit = 64 * 1024;
    fields.clear();
    reading("TOP reply");
    std::string line;
    if (!send("TOP " + std::to_string(message.key) + " 0\r\n") || !readLine(line))
        return false;
    if (!positive(line))
        return true;  // no TOP here: the fields stay empty
    return readListing([&](const std::string& header) {
        // Lines past the limit are still read but not kept, because the reply must be consumed up
        // to its "." line. The check precedes the addition, so the last line kept may run over.
        if (fields.size() < kFieldsLimit)
            fields += header + "\r\n";
    });
}

// Always sent while the connection holds, after a refusal too: the DELEs the
// server took become effective only now.
bool Pop3Client::close()
{
    return command("QUIT", "QUIT refused");
}

}  // namespace

std::unique_ptr<MailboxClient> makePop3Client(const ProviderTarget& target, const ProviderAccount& account,
                                              MailboxConnection connection)
{
    return std::make_unique<Pop3Client>(target, account, std::move(connection));
}

}  // namespace postbox
