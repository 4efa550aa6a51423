// The IMAP side of collecting (RFC 3501, with UIDPLUS, IDLE and STARTTLS):
// one tagged command at a time, except that a batch of messages is fetched
// by one UID FETCH whose BODY[] literals stream into mail files.

#include <algorithm>
#include <charconv>
#include <cstring>

#include "protocol/provider/login_refusal.h"
#include "protocol/provider/mailbox_client.h"
#include "store/text.h"

namespace postbox {

namespace {

constexpr std::size_t kLineLimit = 1 << 20;

bool startsWithText(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && upperCase(std::string(text.substr(0, prefix.size()))) == prefix;
}

std::optional<std::uint64_t> numberAt(std::string_view text, std::size_t& at)
{
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + text.size(), value);
    if (ec != std::errc())
        return std::nullopt;
    at = static_cast<std::size_t>(end - text.data());
    return value;
}

// A literal's announced length when the line ends in "{N}" (or "{N+}").
std::optional<std::uint64_t> literalAtEnd(std::string_view line)
{
    if (line.empty() || line.back() != '}')
        return std::nullopt;
    const std::size_t open = line.rfind('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    std::size_t at = open + 1;
    auto value = numberAt(line, at);
    if (!value || (at != line.size() - 1 && !(at == line.size() - 2 && line[at] == '+')))
        return std::nullopt;
    return value;
}

std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// "1:3,7" for UIDs in ascending order.
std::string uidSet(const std::vector<ProviderMessage>& messages)
{
    std::vector<std::uint32_t> uids;
    for (const auto& m : messages)
        uids.push_back(m.key);
    std::sort(uids.begin(), uids.end());
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
            ++j;
        if (!set.empty())
            set += ',';
        set += std::to_string(uids[i]);
        if (j > i)
            set += ':' + std::to_string(uids[j]);
        i = j + 1;
    }
    return set;
}

// The items of a FETCH response: "* N FETCH (NAME VALUE ...". Stops at a
// literal, whose name and length it reports.
struct FetchItems {
    std::optional<std::uint32_t> uid;
    std::optional<std::uint64_t> size;
    std::string literalName;
    std::optional<std::uint64_t> literal;
};

void skipSpaces(std::string_view text, std::size_t& at)
{
    while (at < text.size() && text[at] == ' ')
        ++at;
}

// Skips one value: a parenthesised list, a quoted string or an atom.
void skipValue(std::string_view text, std::size_t& at)
{
    if (at >= text.size())
        return;
    if (text[at] == '(') {
        int depth = 0;
        bool inQuote = false;
        for (; at < text.size(); ++at) {
            const char c = text[at];
            if (inQuote) {
                if (c == '\\')
                    ++at;
                else if (c == '"')
                    inQuote = false;
            } else if (c == '"')
                inQuote = true;
            else if (c == '(')
                ++depth;
            else if (c == ')' && --depth == 0) {
                ++at;
                return;
            }
        }
        return;
    }
    if (text[at] == '"') {
        for (++at; at < text.size(); ++at) {
            if (text[at] == '\\')
                ++at;
            else if (text[at] == '"') {
                ++at;
                return;
            }
        }
        return;
    }
    while (at < text.size() && text[at] != ' ' && text[at] != ')')
        ++at;
}

void parseFetchItems(std::string_view text, std::size_t at, FetchItems& items)
{
    while (at < text.size()) {
        skipSpaces(text, at);
        if (at >= text.size() || text[at] == ')')
            return;
        // A name runs to a blank; a section in brackets may hold blanks.
        const std::size_t nameStart = at;
        int brackets = 0;
        while (at < text.size() && (brackets > 0 || (text[at] != ' ' && text[at] != ')'))) {
            if (text[at] == '[')
                ++brackets;
            else if (text[at] == ']')
                --brackets;
            ++at;
        }
        const std::string name = upperCase(std::string(text.substr(nameStart, at - nameStart)));
        skipSpaces(text, at);
        if (at < text.size() && text[at] == '{') {
            items.literalName = name;
            items.literal = literalAtEnd(text);
            return;
        }
        if (name == "UID" || name == "RFC822.SIZE") {
            if (auto value = numberAt(text, at)) {
                if (name == "UID")
                    items.uid = static_cast<std::uint32_t>(*value);
                else
                    items.size = *value;
                continue;
            }
        }
        skipValue(text, at);
    }
}

class ImapClient : public MailboxClient {
public:
    ImapClient(const ProviderTarget& target, const ProviderAccount& account, MailboxConnection connection)
        : target_(target), account_(account), channel_(std::move(connection.channel)),
          startTls_(std::move(connection.startTls))
    {
    }

    bool open() override;
    bool list(const std::function<void(ProviderMessage)>& visit) override;
    bool fetch(const std::vector<ProviderMessage>& messages, MessageSink& sink) override;
    bool remove(const std::vector<ProviderMessage>& messages) override;
    bool canWait() const override { return has("IDLE"); }
    bool waitForMail(std::chrono::milliseconds period, int stopFd) override;
    bool close() override;

private:
    using Untagged = std::function<void(const std::string& line)>;
    // Sends a tagged command and reads to its tagged reply; true on OK.
    bool command(const std::string& text, const Untagged& onUntagged = {});
    // Reads lines to the reply tagged tag; literals in other replies are read and dropped.
    bool readReply(const std::string& tag, const Untagged& onUntagged);
    bool readLine(std::string& line);
    std::string nextTag() { return "C" + std::to_string(++tagCounter_); }
    void noteCapabilities(const std::string& text);
    bool has(const char* capability) const
    {
        return std::find(capabilities_.begin(), capabilities_.end(), capability) != capabilities_.end();
    }
    bool failed(const std::string& what)
    {
        error_ = what;
        return false;
    }
    bool lost()
    {
        broken_ = true;
        return failed(channel_->error().empty() ? "the connection failed" : channel_->error());
    }
    // A refusal says what was refused and the server's words; a broken
    // connection only why it broke.
    bool refused(const std::string& what)
    {
        if (broken_)
            return false;
        return failed(what + ": " + error_);
    }
    bool readFetchBody(const std::string& line, MessageSink& sink, const std::vector<ProviderMessage>& batch);

    const ProviderTarget& target_;
    const ProviderAccount& account_;
    std::unique_ptr<ProviderChannel> channel_;
    ClientTlsStarter startTls_;
    std::vector<std::string> capabilities_;
    unsigned tagCounter_ = 0;
    std::uint64_t uidValidity_ = 0;
    std::uint64_t exists_ = 0;
    std::string lastReplyText_;
    bool loggingOut_ = false;
    bool broken_ = false;
};

bool ImapClient::readLine(std::string& line)
{
    return channel_->readLine(line, kLineLimit) == ProviderChannel::Status::Ok;
}

void ImapClient::noteCapabilities(const std::string& text)
{
    const std::size_t at = upperCase(text).find("CAPABILITY ");
    if (at == std::string::npos)
        return;
    capabilities_.clear();
    std::size_t start = at + 11;
    const std::size_t end = std::min(text.find(']', start), text.size());
    while (start < end) {
        std::size_t blank = text.find(' ', start);
        if (blank == std::string::npos || blank > end)
            blank = end;
        if (blank > start)
            capabilities_.push_back(upperCase(text.substr(start, blank - start)));
        start = blank + 1;
    }
}

bool ImapClient::readReply(const std::string& tag, const Untagged& onUntagged)
{
    std::string line;
    while (true) {
        if (!readLine(line))
            return lost();
        // A literal inside a reply the caller does not stream: read and dropped.
        while (auto literal = literalAtEnd(line)) {
            StoredFormWriter drop(nullptr, true);
            if (channel_->readCount(*literal, drop) != ProviderChannel::Status::Ok)
                return lost();
            std::string rest;
            if (!readLine(rest))
                return lost();
            line += rest;
        }
        if (line.rfind(tag + " ", 0) == 0) {
            const std::string status = line.substr(tag.size() + 1);
            noteCapabilities(status);
            lastReplyText_ = status;
            return startsWithText(status, "OK");
        }
        if (line.rfind("* ", 0) == 0) {
            if (startsWithText(line.substr(2), "CAPABILITY") || startsWithText(line.substr(2), "OK [CAPABILITY"))
                noteCapabilities(line);
            if (startsWithText(line.substr(2), "BYE") && !loggingOut_)
                return failed("the server closed the session: " + line.substr(2));
            if (onUntagged)
                onUntagged(line);
        }
    }
}

bool ImapClient::command(const std::string& text, const Untagged& onUntagged)
{
    const std::string tag = nextTag();
    if (channel_->send(tag + " " + text + "\r\n") != ProviderChannel::Status::Ok)
        return lost();
    if (readReply(tag, onUntagged))
        return true;
    if (error_.empty())
        error_ = lastReplyText_;
    return false;
}

bool ImapClient::open()
{
    std::string greeting;
    if (!readLine(greeting))
        return lost();
    if (!startsWithText(greeting, "* OK") && !startsWithText(greeting, "* PREAUTH"))
        return failed("unexpected greeting: " + greeting);
    noteCapabilities(greeting);
    if (capabilities_.empty() && !command("CAPABILITY"))
        return refused("CAPABILITY refused");
    if (!target_.implicitTls && !target_.plain) {
        if (!has("STARTTLS"))
            return failed("the server offers no STARTTLS");
        if (!command("STARTTLS"))
            return refused("STARTTLS refused");
        std::string reason;
        auto tls = startTls_(channel_->transport().fd(), reason);
        if (!tls)
            return failed(reason);
        channel_->setTransport(std::move(tls));
        capabilities_.clear();
        if (!command("CAPABILITY"))
            return refused("CAPABILITY refused");
    }
    if (!startsWithText(greeting, "* PREAUTH")) {
        if (account_.password.find_first_of("\r\n") != std::string::npos)
            return failed("the password cannot be sent");
        error_.clear();
        if (!command("LOGIN " + quoted(account_.name) + " " + quoted(account_.password)))
            return refused(kLoginRefused);
        if (capabilities_.empty())
            command("CAPABILITY");
    }
    error_.clear();
    const bool selected = command("SELECT " + quoted(target_.mailbox), [this](const std::string& line) {
        const std::string upper = upperCase(line);
        if (auto at = upper.find("[UIDVALIDITY "); at != std::string::npos) {
            std::size_t from = at + 13;
            if (auto value = numberAt(line, from))
                uidValidity_ = *value;
        }
        std::size_t from = 2;
        if (auto count = numberAt(line, from); count && upper.compare(from, 7, " EXISTS") == 0)
            exists_ = *count;
    });
    if (!selected)
        return refused("the mailbox " + target_.mailbox + " cannot be opened");
    return true;
}

bool ImapClient::list(const std::function<void(ProviderMessage)>& visit)
{
    if (exists_ == 0)
        return true;
    const std::string prefix = std::to_string(uidValidity_) + ".";
    return command("UID FETCH 1:* (UID RFC822.SIZE)", [&](const std::string& line) {
        const std::size_t at = upperCase(line).find(" FETCH (");
        if (at == std::string::npos)
            return;
        FetchItems items;
        parseFetchItems(line, at + 8, items);
        if (items.uid)
            visit({prefix + std::to_string(*items.uid), items.size.value_or(0), *items.uid});
    });
}

// Reads one FETCH response that carries a BODY[] literal into the sink.
bool ImapClient::readFetchBody(const std::string& line, MessageSink& sink, const std::vector<ProviderMessage>& batch)
{
    const std::size_t at = upperCase(line).find(" FETCH (");
    FetchItems items;
    parseFetchItems(line, at + 8, items);
    if (!items.literal)
        return true;
    const ProviderMessage* message = nullptr;
    if (items.uid)
        for (const auto& m : batch)
            if (m.key == *items.uid)
                message = &m;
    if (!message || items.literalName != "BODY[]") {
        StoredFormWriter drop(nullptr, true);
        if (channel_->readCount(*items.literal, drop) != ProviderChannel::Status::Ok)
            return lost();
    } else {
        StoredFormWriter& writer = sink.begin(*message);
        const bool complete = channel_->readCount(*items.literal, writer) == ProviderChannel::Status::Ok;
        sink.end(*message, complete);
        if (!complete)
            return lost();
    }
    // The rest of the response after the literal; a further literal is dropped.
    std::string rest;
    if (!readLine(rest))
        return lost();
    while (auto literal = literalAtEnd(rest)) {
        StoredFormWriter drop(nullptr, true);
        if (channel_->readCount(*literal, drop) != ProviderChannel::Status::Ok || !readLine(rest))
            return lost();
    }
    return true;
}

bool ImapClient::fetch(const std::vector<ProviderMessage>& messages, MessageSink& sink)
{
    if (messages.empty())
        return true;
    const std::string tag = nextTag();
    if (channel_->send(tag + " UID FETCH " + uidSet(messages) + " (UID BODY.PEEK[])\r\n") != ProviderChannel::Status::Ok)
        return lost();
    std::string line;
    while (true) {
        if (!readLine(line))
            return lost();
        if (line.rfind(tag + " ", 0) == 0) {
            if (startsWithText(line.substr(tag.size() + 1), "OK"))
                return true;
            return failed("FETCH refused: " + line.substr(tag.size() + 1));
        }
        if (line.rfind("* ", 0) == 0 && upperCase(line).find(" FETCH (") != std::string::npos) {
            if (!readFetchBody(line, sink, messages))
                return false;
            continue;
        }
        if (startsWithText(line, "* BYE"))
            return failed("the server closed the session: " + line.substr(2));
        while (auto literal = literalAtEnd(line)) {
            StoredFormWriter drop(nullptr, true);
            if (channel_->readCount(*literal, drop) != ProviderChannel::Status::Ok || !readLine(line))
                return lost();
        }
    }
}

bool ImapClient::remove(const std::vector<ProviderMessage>& messages)
{
    // In pieces, so that no command line grows past what servers take.
    constexpr std::size_t kPiece = 256;
    for (std::size_t at = 0; at < messages.size(); at += kPiece) {
        const std::vector<ProviderMessage> piece(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                                 messages.begin() + static_cast<std::ptrdiff_t>(
                                                                        std::min(messages.size(), at + kPiece)));
        const std::string set = uidSet(piece);
        if (!command("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)"))
            return refused("the messages cannot be marked deleted");
        if (has("UIDPLUS") && !command("UID EXPUNGE " + set))
            return refused("UID EXPUNGE refused");
    }
    if (!messages.empty() && !has("UIDPLUS") && !command("EXPUNGE"))
        return refused("EXPUNGE refused");
    return true;
}

bool ImapClient::waitForMail(std::chrono::milliseconds period, int stopFd)
{
    error_.clear();
    const std::string tag = nextTag();
    if (channel_->send(tag + " IDLE\r\n") != ProviderChannel::Status::Ok)
        return lost();
    std::string line;
    if (!readLine(line) || line.rfind("+", 0) != 0)
        return failed("IDLE refused");
    const auto deadline = std::chrono::steady_clock::now() + period;
    bool arrived = false;
    while (!arrived) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        const auto status = channel_->waitForData(left, stopFd);
        if (status == ProviderChannel::Status::TimedOut || status == ProviderChannel::Status::Interrupted)
            break;  // the period is over, or the gateway is shutting down
        if (status != ProviderChannel::Status::Ok)
            return lost();
        if (!readLine(line))
            return lost();
        const std::string upper = upperCase(line);
        std::size_t from = 2;
        if (upper.size() > 7 && upper.compare(upper.size() - 7, 7, " EXISTS") == 0) {
            if (auto count = numberAt(line, from))
                exists_ = *count;
            arrived = exists_ > 0;
        }
        if (upper.rfind("* BYE", 0) == 0)
            return failed("the server closed the session: " + line.substr(2));
    }
    if (channel_->send("DONE\r\n") != ProviderChannel::Status::Ok)
        return lost();
    if (!readReply(tag, {}))
        return false;
    return arrived;
}

bool ImapClient::close()
{
    loggingOut_ = true;  // the server says BYE before its OK
    return command("LOGOUT");
}

}  // namespace

std::unique_ptr<MailboxClient> makeImapClient(const ProviderTarget& target, const ProviderAccount& account,
                                              MailboxConnection connection)
{
    return std::make_unique<ImapClient>(target, account, std::move(connection));
}

}  // namespace postbox
