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

// The longest line asked of the channel. Literals do not count towards it, as readCount takes them
// by their announced length.
constexpr std::size_t kLineLimit = 1 << 20;

// The prefix must be given in upper case, since only the text is converted.
bool startsWithText(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && upperCase(std::string(text.substr(0, prefix.size()))) == prefix;
}

// Reads decimal digits from at and moves at behind them. With no digit there, or a value beyond 64
// bits, it gives none and leaves at where it was, so the caller can read the same place in another
// way. at must not lie beyond the end of text.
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
    // The number must reach the closing brace, with at most a "+" between. For "{42}" at stops on
    // the last character, for "{42+}" on the one before it; "{42 x}" is no literal.
    if (!value || (at != line.size() - 1 && !(at == line.size() - 2 && line[at] == '+')))
        return std::nullopt;
    return value;
}

// An IMAP quoted string: only the quote and the backslash are escaped. It cannot carry CR or LF,
// which is why open checks the password for them first.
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
    // The UIDs are sorted in a copy, so the caller's messages keep their order.
    std::vector<std::uint32_t> uids;
    for (const auto& m : messages)
        uids.push_back(m.key);
    std::sort(uids.begin(), uids.end());
    std::string set;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        // Extends j to the end of a run of consecutive UIDs. For 7, 1, 3, 2 the sorted list is 1,
        // 2, 3, 7: the first run gives "1:3", the next starts at 7 and, being a single UID, gets
        // no colon. Runs keep the command line short for large batches.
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
// literal, whose name and length it reports. An item seen twice keeps its
// first value.
struct FetchItems {
    std::optional<std::uint32_t> uid;
    std::optional<std::uint64_t> size;
    bool deleted = false;
    std::string literalName;
    std::optional<std::uint64_t> literal;
    // The response's closing ")" was found.
    bool closed = false;
};

void skipSpaces(std::string_view text, std::size_t& at)
{
    while (at < text.size() && text[at] == ' ')
        ++at;
}

// What a LIST response says of a mailbox: whether one of its attributes is
// \Junk, and whether it has any special use at all.
struct MailboxAttributes {
    bool junk = false;
    bool specialUse = false;
};

// The special-use attributes of RFC 6154.
constexpr const char* kSpecialUses[] = {"\\ALL", "\\ARCHIVE", "\\DRAFTS", "\\FLAGGED", "\\JUNK", "\\SENT", "\\TRASH"};

// Reads "* LIST (ATTRIBUTES) DELIMITER NAME"; none when the line is no LIST
// response or names another mailbox (INBOX in any case). A name sent as a
// literal is not read here: it is taken for the mailbox asked for.
std::optional<MailboxAttributes> listedAttributes(const std::string& line, const std::string& mailbox)
{
    // Attributes are compared in upper case, but the name is taken from line itself, as mailbox
    // names other than INBOX depend on case. Positions found in one string are used in the other,
    // so both must have the same length.
    const std::string upper = upperCase(line);
    if (upper.rfind("* LIST (", 0) != 0)
        return std::nullopt;
    const std::size_t close = line.find(')', 8);
    if (close == std::string::npos)
        return std::nullopt;
    MailboxAttributes attributes;
    std::size_t at = 8;
    while (at < close) {
        std::size_t end = line.find(' ', at);
        // The last attribute ends at the parenthesis and not at a blank, so end is held to close.
        // In "(\HasNoChildren \Junk)" the second word is cut there.
        if (end == std::string::npos || end > close)
            end = close;
        const std::string word = upper.substr(at, end - at);
        for (const char* use : kSpecialUses)
            if (word == use)
                attributes.specialUse = true;
        attributes.junk = attributes.junk || word == "\\JUNK";
        at = end + 1;
    }
    // The delimiter: a quoted character or NIL.
    at = close + 1;
    skipSpaces(line, at);
    if (line.compare(at, 1, "\"") == 0) {
        // A delimiter such as "/" takes three characters with its quotes; an escaped backslash
        // takes four.
        at += line.compare(at + 1, 1, "\\") == 0 ? 4 : 3;
    } else {
        at = line.find(' ', at);
        if (at == std::string::npos)
            return attributes;
    }
    skipSpaces(line, at);
    std::string name;
    if (at < line.size() && line[at] == '"') {
        for (++at; at < line.size() && line[at] != '"'; ++at) {
            // The backslash is dropped and the character after it taken as it is, the reverse of
            // what quoted does.
            if (line[at] == '\\')
                ++at;
            if (at < line.size())
                name += line[at];
        }
    } else if (at < line.size() && line[at] == '{') {
        return attributes;  // a literal, dropped while the reply was read
    } else {
        name = line.substr(at, line.find(' ', at) - at);
    }
    const bool inbox = upperCase(name) == "INBOX" && upperCase(mailbox) == "INBOX";
    // A reply without a readable name still counts as the answer, since LIST was asked for this
    // one mailbox.
    if (!name.empty() && name != mailbox && !inbox)
        return std::nullopt;
    return attributes;
}

// Skips one value: a parenthesised list, a quoted string or an atom.
void skipValue(std::string_view text, std::size_t& at)
{
    if (at >= text.size())
        return;
    // Parentheses inside a quoted string do not count towards the depth, so a list holding the
    // text "a)" is not closed early. at ends just behind the parenthesis that matches the first.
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
    // An atom stops before ")" without taking it, so that parseFetchItems still sees the end of
    // the response.
    while (at < text.size() && text[at] != ' ' && text[at] != ')')
        ++at;
}

// Whether a FLAGS value "(\Seen \Deleted)" holds \Deleted.
bool holdsDeleted(std::string_view value)
{
    const std::string upper = upperCase(std::string(value));
    for (std::size_t at = upper.find("\\DELETED"); at != std::string::npos; at = upper.find("\\DELETED", at + 1)) {
        // The eight characters of the flag must be followed by a blank, a parenthesis or the end;
        // a longer keyword such as \DeletedOld is therefore not taken for it.
        const std::size_t end = at + 8;
        if (end == upper.size() || upper[end] == ' ' || upper[end] == ')')
            return true;
    }
    return false;
}

// Wide enough for a section such as BODY[HEADER.FIELDS (FROM)], with its blank and parentheses.
// Any other byte tells parseFetchItems that it is reading message data and not a response.
bool isItemNameChar(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '[' ||
           c == ']' || c == '<' || c == '>' || c == '-' || c == '(' || c == ')' || c == ' ' || c == '"' || c == '\\';
}

void parseFetchItems(std::string_view text, std::size_t at, FetchItems& items)
{
    // Only what belongs to this piece of the response is reset. uid, size and deleted stay,
    // because a response split by literals is parsed in several calls on the same items.
    items.literal.reset();
    items.literalName.clear();
    items.closed = false;
    while (at < text.size()) {
        skipSpaces(text, at);
        if (at >= text.size())
            return;
        if (text[at] == ')') {
            // The parenthesis must be the last character of the line; text after it means that the
            // response was not understood. readFetchBody relies on this to detect a wrong literal
            // length.
            items.closed = at + 1 == text.size();
            return;
        }
        // A name runs to a blank; a section in brackets may hold blanks.
        const std::size_t nameStart = at;
        int brackets = 0;
        // In "BODY[HEADER.FIELDS (FROM)]" the blank lies inside the brackets, so the name runs on
        // to the "]".
        while (at < text.size() && (brackets > 0 || (text[at] != ' ' && text[at] != ')'))) {
            if (text[at] == '[')
                ++brackets;
            else if (text[at] == ']')
                --brackets;
            ++at;
        }
        const std::string name = upperCase(std::string(text.substr(nameStart, at - nameStart)));
        for (char c : name)
            if (!isItemNameChar(c))
                return;  // no item name: not a FETCH response in step
        skipSpaces(text, at);
        if (at < text.size() && text[at] == '{') {
            items.literalName = name;
            // A literal's announcement ends its line, so the length is read from the end of text.
            // The caller must now take that many bytes from the channel, then parse the following
            // line from position 0.
            items.literal = literalAtEnd(text);
            return;
        }
        if (name == "UID" || name == "RFC822.SIZE") {
            if (auto value = numberAt(text, at)) {
                if (name == "UID" && !items.uid)
                    items.uid = static_cast<std::uint32_t>(*value);
                else if (name == "RFC822.SIZE" && !items.size)
                    items.size = *value;
                continue;
            }
        }
        // Reached by items that are not numbers, and by a UID or size without digits. The value is
        // skipped whole, so that words inside it are not read as item names.
        const std::size_t valueStart = at;
        skipValue(text, at);
        if (name == "FLAGS")
            items.deleted = holdsDeleted(text.substr(valueStart, at - valueStart));
    }
}

// "FETCH response" for "UID FETCH 1:3 (...)": what a failure names.
std::string replyName(std::string_view command)
{
    if (command.rfind("UID ", 0) == 0)
        command.remove_prefix(4);
    // Only the command word is kept, so the arguments of LOGIN do not get into an error text.
    return std::string(command.substr(0, command.find(' '))) + " response";
}

// One session, from greeting to LOGOUT. open must succeed before the other calls, as it fills the
// capabilities, the UIDVALIDITY and the message count they use. After a failure broken_ tells
// whether the session is lost or the server merely refused a command, in which case it can go on.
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
    bool remove(const std::vector<ProviderMessage>& messages, std::size_t& refused) override;
    bool senderFields(const ProviderMessage& message, std::string& fields) override;
    bool canWait() const override { return has("IDLE"); }
    bool junkFolder() const override { return junk_; }
    bool waitForMail(std::chrono::milliseconds period, int stopFd) override;
    bool close() override;

private:
    using Untagged = std::function<void(const std::string& line)>;
    // Sends a tagged command and reads to its tagged reply; true on OK.
    bool command(const std::string& text, const Untagged& onUntagged = {}, const char* what = nullptr);
    // Reads lines to the reply tagged tag; literals in other replies are read and dropped.
    bool readReply(const std::string& tag, const Untagged& onUntagged);
    bool readLine(std::string& line);
    std::string nextTag() { return "C" + std::to_string(++tagCounter_); }
    void noteCapabilities(const std::string& text);
    bool has(const char* capability) const
    {
        // Capabilities are stored in upper case, so the name asked for must be in upper case too.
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
        return failed(channelFailureText(*channel_, reading_));
    }
    // The session cannot go on: the server ended it, or it is out of step and
    // nothing it sends can be trusted any more.
    bool confused(const std::string& what)
    {
        broken_ = true;
        return failed(what);
    }
    // A refusal says what was refused and the server's words; a broken
    // connection only why it broke.
    bool refused(const std::string& what)
    {
        // lost or confused has already written the reason into error_; adding the refusal text
        // would hide it.
        if (broken_)
            return false;
        return failed(what + ": " + error_);
    }
    bool readFetchBody(const std::string& line, MessageSink& sink, const std::vector<ProviderMessage>& batch,
                       std::vector<std::uint32_t>& seen);
    // Reads the rest of a FETCH response after a literal into items; further
    // literals are read and dropped.
    bool readAfterLiteral(FetchItems& items);
    // Asks LIST for the mailbox's attributes and notes whether it is the
    // provider's Junk folder; false only when the session broke.
    bool readSpecialUse();

    // Target and account are held by reference and must outlive the client.
    const ProviderTarget& target_;
    const ProviderAccount& account_;
    std::unique_ptr<ProviderChannel> channel_;
    ClientTlsStarter startTls_;
    std::vector<std::string> capabilities_;
    unsigned tagCounter_ = 0;
    std::uint64_t uidValidity_ = 0;
    std::uint64_t exists_ = 0;
    std::string lastReplyText_;
    // What the client is waiting for; lost names it in its message. The greeting is awaited before
    // a command has set it.
    std::string reading_ = "greeting";
    bool loggingOut_ = false;
    bool junk_ = false;
};

bool ImapClient::readLine(std::string& line)
{
    return channel_->readLine(line, kLineLimit) == ProviderChannel::Status::Ok;
}

void ImapClient::noteCapabilities(const std::string& text)
{
    // Takes an untagged CAPABILITY reply as well as a code in brackets: "* OK [CAPABILITY
    // IMAP4rev1 IDLE] ready" gives IMAP4REV1 and IDLE, ending at the "]". A text without the word
    // leaves the list alone; one with it replaces the whole list.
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
        // The blank after the tag is part of the test, so that "C1" does not match a reply to
        // "C12".
        if (line.rfind(tag + " ", 0) == 0) {
            const std::string status = line.substr(tag.size() + 1);
            noteCapabilities(status);
            lastReplyText_ = status;
            return startsWithText(status, "OK");
        }
        if (line.rfind("* ", 0) == 0) {
            if (startsWithText(line.substr(2), "CAPABILITY") || startsWithText(line.substr(2), "OK [CAPABILITY"))
                noteCapabilities(line);
            // A BYE ends the session at any time, except during LOGOUT, where the server sends it
            // before the tagged OK.
            if (startsWithText(line.substr(2), "BYE") && !loggingOut_)
                return confused("the server closed the session: " + line.substr(2));
            if (onUntagged)
                onUntagged(line);
        }
    }
}

bool ImapClient::command(const std::string& text, const Untagged& onUntagged, const char* what)
{
    reading_ = what ? what : replyName(text);
    const std::string tag = nextTag();
    if (channel_->send(tag + " " + text + "\r\n") != ProviderChannel::Status::Ok)
        return lost();
    if (readReply(tag, onUntagged))
        return true;
    // error_ takes the server's words only when it is empty. Callers that report through refused
    // therefore clear it first, or an older text would be shown in their place.
    if (error_.empty())
        error_ = lastReplyText_;
    return false;
}

bool ImapClient::open()
{
    std::string greeting;
    if (!readLine(greeting))
        return lost();
    // PREAUTH means that the server has already authenticated the connection, so the login below
    // is left out.
    if (!startsWithText(greeting, "* OK") && !startsWithText(greeting, "* PREAUTH"))
        return failed("unexpected greeting: " + greeting);
    // A greeting may carry the capabilities, which saves a round trip; otherwise they are asked
    // for.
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
        // What was announced before TLS came over an unprotected connection and may differ from
        // what holds now, so it is discarded and asked for again.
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
        // A login reply with a CAPABILITY code has updated the list in readReply; the question is
        // put only if the list is still empty.
        if (capabilities_.empty())
            command("CAPABILITY");
    }
    error_.clear();
    if (!readSpecialUse())
        return false;
    error_.clear();
    // Picks two facts from the untagged replies: "* OK [UIDVALIDITY 17]" sets uidValidity_ to 17,
    // and "* 23 EXISTS" sets exists_ to 23. The number is read from position 2, behind "* ", and
    // must be followed directly by the word.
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

bool ImapClient::readSpecialUse()
{
    // RFC 6154: with LIST-EXTENDED the attributes are asked for; servers
    // without it may give them in a plain LIST all the same.
    const bool extended = has("LIST-EXTENDED") && has("SPECIAL-USE");
    std::optional<MailboxAttributes> found;
    const bool listed = command("LIST \"\" " + quoted(target_.mailbox) + (extended ? " RETURN (SPECIAL-USE)" : ""),
                                [&](const std::string& line) {
                                    auto attributes = listedAttributes(line, target_.mailbox);
                                    // Only the first matching reply counts.
                                    if (attributes && !found)
                                        found = std::move(attributes);
                                });
    // A refused LIST is no failure: the mailbox can still be opened, and its name then decides
    // whether it is the Junk folder.
    if (!listed && broken_)
        return false;
    // The server's \Junk decides first. A mailbox with another special use, such as \Archive, is
    // not Junk whatever its name; the name is consulted only when no special use was given.
    junk_ = found ? found->junk || (!found->specialUse && isJunkFolderName(target_.mailbox))
                  : isJunkFolderName(target_.mailbox);
    return true;
}

bool ImapClient::list(const std::function<void(ProviderMessage)>& visit)
{
    // An empty mailbox has nothing to list, so no command is sent.
    if (exists_ == 0)
        return true;
    // UIDs hold only within one UIDVALIDITY, so it is put in front: UIDVALIDITY 17 and UID 5 give
    // "17.5". When the server renumbers the mailbox, old identifiers no longer match.
    const std::string prefix = std::to_string(uidValidity_) + ".";
    return command(
        "UID FETCH 1:* (UID RFC822.SIZE FLAGS)",
        [&](const std::string& line) {
            const std::size_t at = upperCase(line).find(" FETCH (");
            if (at == std::string::npos)
                return;
            FetchItems items;
            parseFetchItems(line, at + 8, items);
            // A response without a UID cannot be addressed later and is passed over; a missing
            // size is passed on as 0. visit runs while the reply is still being read, so it must
            // not send a command on this client.
            if (items.uid)
                visit({prefix + std::to_string(*items.uid), items.size.value_or(0), *items.uid, items.deleted});
        });
}

bool ImapClient::readAfterLiteral(FetchItems& items)
{
    std::string rest;
    if (!readLine(rest))
        return lost();
    // What follows a literal continues the same response: ")" closes it, " UID 7)" adds the UID
    // and then closes it.
    parseFetchItems(rest, 0, items);
    while (items.literal) {
        StoredFormWriter drop(nullptr, true);
        if (channel_->readCount(*items.literal, drop) != ProviderChannel::Status::Ok || !readLine(rest))
            return lost();
        parseFetchItems(rest, 0, items);
    }
    return true;
}

// Reads one FETCH response that carries a literal; the BODY[] of a message
// asked for goes into the sink. Its items may come in any order, the UID
// after the data too; a message answered twice keeps the first answer.
bool ImapClient::readFetchBody(const std::string& line, MessageSink& sink, const std::vector<ProviderMessage>& batch,
                               std::vector<std::uint32_t>& seen)
{
    // The caller has checked that the line holds " FETCH (", whose eight characters are skipped
    // here.
    const std::size_t at = upperCase(line).find(" FETCH (");
    FetchItems items;
    parseFetchItems(line, at + 8, items);
    // A FETCH response without a literal, such as a flag update sent unasked, brings no message
    // data and is passed over.
    if (!items.literal)
        return true;
    const std::uint64_t length = *items.literal;
    if (items.literalName != "BODY[]") {
        StoredFormWriter drop(nullptr, true);
        if (channel_->readCount(length, drop) != ProviderChannel::Status::Ok)
            return lost();
        return readAfterLiteral(items);
    }
    // The data must be taken before the UID is certain, since it may come after them. The sink is
    // therefore started without a message, and each begin is followed by exactly one drop, end or
    // refuse.
    StoredFormWriter& writer = sink.begin(length);
    const bool whole = channel_->readCount(length, writer) == ProviderChannel::Status::Ok || lost();
    // After the data comes ")" or another item; anything else means the
    // announced length was not the data's, and the stream is out of step.
    const bool inStep = whole && readAfterLiteral(items) && items.closed;
    const ProviderMessage* message = nullptr;
    // No message is found when the UID is missing, was answered before or is not in the batch. The
    // data are then dropped, and the session goes on if the response was in step.
    if (items.uid && std::find(seen.begin(), seen.end(), *items.uid) == seen.end())
        for (const auto& m : batch)
            if (m.key == *items.uid)
                message = &m;
    if (!message) {
        sink.drop();
        if (inStep || broken_)
            return inStep;
        return confused("the FETCH response is out of step after " + line.substr(0, 80));
    }
    // Noted before the result is known, so a second answer for this UID is dropped even if the
    // first one failed.
    seen.push_back(message->key);
    if (!whole || broken_) {
        sink.end(*message, false);
        return false;
    }
    if (!inStep) {
        sink.end(*message, false);
        return confused("the data of UID " + std::to_string(message->key) + " in the FETCH response (" +
                        std::to_string(length) + " bytes announced) are not followed by \")\": the length is wrong");
    }
    // The size in this response goes before the one from the listing; 0 means that neither is
    // known, and the check is left out. With 1500 stated and 1200 bytes received the message is
    // refused, but the stream is still in step, so the batch goes on.
    const std::uint64_t size = items.size ? *items.size : message->size;
    if (size != 0 && size != length) {
        sink.refuse(*message, "its data are " + std::to_string(length) + " bytes, its RFC822.SIZE " +
                                  std::to_string(size));
        return true;
    }
    sink.end(*message, true);
    return true;
}

bool ImapClient::fetch(const std::vector<ProviderMessage>& messages, MessageSink& sink)
{
    if (messages.empty())
        return true;
    reading_ = "FETCH response";
    // Sent without command, because readReply would drop the literals that are wanted here.
    const std::string tag = nextTag();
    // BODY.PEEK fetches the data without setting \Seen, so collecting does not change what the
    // user sees as read.
    if (channel_->send(tag + " UID FETCH " + uidSet(messages) + " (UID RFC822.SIZE BODY.PEEK[])\r\n") !=
        ProviderChannel::Status::Ok)
        return lost();
    std::vector<std::uint32_t> seen;
    std::string line;
    while (true) {
        if (!readLine(line))
            return lost();
        if (line.rfind(tag + " ", 0) == 0) {
            // OK ends the batch even if the server left out some of the messages; for those the
            // sink has had no call.
            if (startsWithText(line.substr(tag.size() + 1), "OK"))
                return true;
            return failed("FETCH refused: " + line.substr(tag.size() + 1));
        }
        if (line.rfind("* ", 0) == 0 && upperCase(line).find(" FETCH (") != std::string::npos) {
            if (!readFetchBody(line, sink, messages, seen))
                return false;
            continue;
        }
        if (startsWithText(line, "* BYE"))
            return confused("the server closed the session: " + line.substr(2));
        // Other replies may hold literals too. Their bytes must be taken off the stream, or they
        // would be read as reply lines.
        while (auto literal = literalAtEnd(line)) {
            StoredFormWriter drop(nullptr, true);
            if (channel_->readCount(*literal, drop) != ProviderChannel::Status::Ok || !readLine(line))
                return lost();
        }
    }
}

bool ImapClient::senderFields(const ProviderMessage& message, std::string& fields)
{
    constexpr std::size_t kFieldsLimit = 64 * 1024;
    fields.clear();
    reading_ = "FETCH response";
    const std::string tag = nextTag();
    if (channel_->send(tag + " UID FETCH " + std::to_string(message.key) +
                       " (UID BODY.PEEK[HEADER.FIELDS (RETURN-PATH FROM)])\r\n") != ProviderChannel::Status::Ok)
        return lost();
    std::string line;
    while (true) {
        if (!readLine(line))
            return lost();
        if (line.rfind(tag + " ", 0) == 0)
            return true;  // a refusal leaves the fields empty
        while (auto literal = literalAtEnd(line)) {
            std::string text;
            if (channel_->readCount(*literal, text, kFieldsLimit) != ProviderChannel::Status::Ok)
                return lost();
            // Only the first literal of the header fields is kept; others are read to stay in
            // step.
            if (fields.empty() && line.rfind("* ", 0) == 0 && upperCase(line).find("HEADER.FIELDS") != std::string::npos)
                fields = std::move(text);
            if (!readLine(line))
                return lost();
        }
    }
}

bool ImapClient::remove(const std::vector<ProviderMessage>& messages, std::size_t& refusedCount)
{
    // In pieces, so that no command line grows past what servers take.
    constexpr std::size_t kPiece = 256;
    refusedCount = 0;
    std::string why;
    std::size_t marked = 0;
    // 600 messages go out as pieces of 256, 256 and 88. A refused piece is counted and the next
    // one is still tried; only a broken session ends the loop.
    for (std::size_t at = 0; at < messages.size(); at += kPiece) {
        const std::vector<ProviderMessage> piece(messages.begin() + static_cast<std::ptrdiff_t>(at),
                                                 messages.begin() + static_cast<std::ptrdiff_t>(
                                                                        std::min(messages.size(), at + kPiece)));
        const std::string set = uidSet(piece);
        if (!command("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)")) {
            if (broken_)
                return false;
            refusedCount += piece.size();
            why = "UID STORE refused: " + lastReplyText_;
            continue;
        }
        marked += piece.size();
        // UID EXPUNGE removes just the messages of this piece, leaving alone those another client
        // has marked \Deleted.
        if (has("UIDPLUS") && !command("UID EXPUNGE " + set)) {
            if (broken_)
                return false;
            refusedCount += piece.size();
            why = "UID EXPUNGE refused: " + lastReplyText_;
        }
    }
    // Without UIDPLUS there is only the plain EXPUNGE, which removes every message marked \Deleted
    // in the mailbox. It runs once after all pieces, and not at all if no piece could be marked.
    // If it is refused, all marked messages count as refused.
    if (marked > 0 && !has("UIDPLUS") && !command("EXPUNGE")) {
        if (broken_)
            return false;
        refusedCount += marked;
        why = "EXPUNGE refused: " + lastReplyText_;
    }
    // Replaces what command left in error_: the last refusal, or an empty text when there was
    // none. The return value is true in both cases, so the caller must look at the count.
    error_ = why;
    return true;
}

bool ImapClient::waitForMail(std::chrono::milliseconds period, int stopFd)
{
    // Cleared so that false at the end of a quiet period leaves no old error behind.
    error_.clear();
    reading_ = "IDLE";
    const std::string tag = nextTag();
    if (channel_->send(tag + " IDLE\r\n") != ProviderChannel::Status::Ok)
        return lost();
    std::string line;
    if (!readLine(line) || line.rfind("+", 0) != 0)
        return failed("IDLE refused");
    // A fixed end on the steady clock: replies that are not about new mail do not prolong the
    // wait, and changes of the system time do not affect it.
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
        // Takes "* 23 EXISTS" as arrival and updates the count that list checks. "* 0 EXISTS" does
        // not end the wait.
        if (upper.size() > 7 && upper.compare(upper.size() - 7, 7, " EXISTS") == 0) {
            if (auto count = numberAt(line, from))
                exists_ = *count;
            arrived = exists_ > 0;
        }
        if (upper.rfind("* BYE", 0) == 0)
            return confused("the server closed the session: " + line.substr(2));
    }
    // IDLE lasts until DONE is sent, and no other command may come before that. Its tagged reply
    // is read here as well, or the next command would meet it.
    if (channel_->send("DONE\r\n") != ProviderChannel::Status::Ok)
        return lost();
    if (!readReply(tag, {}))
        return false;
    return arrived;
}

bool ImapClient::close()
{
    // Must be set before the command, or readReply would take the expected BYE for a lost session.
    loggingOut_ = true;  // the server says BYE before its OK
    return command("LOGOUT");
}

}  // namespace

std::unique_ptr<MailboxClient> makeImapClient(const ProviderTarget& target, const ProviderAccount& account,
                                              MailboxConnection connection)
{
    // The connection is moved in, so the client owns its channel, while target and account stay
    // with the caller.
    return std::make_unique<ImapClient>(target, account, std::move(connection));
}

}  // namespace postbox
