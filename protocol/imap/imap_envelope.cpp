// Address lists read leniently (display names, angle addresses with routes,
// groups, comments, quoted strings), and the envelope written from them.

#include "protocol/imap/imap_envelope.h"

#include "protocol/imap/imap_quote.h"

namespace postbox::imap {

namespace {

// Reads address header text into EnvelopeAddress entries and writes the ENVELOPE list from them.
// parseAddressList drives an AddressLexer, which holds the position in the text and the last
// comment seen. Its peek moves past blanks and comments first, so the take that follows removes
// the very character peek returned. appendEnvelope fetches the fields, sends the address ones
// through that parser and writes NIL where a value is missing.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The dot is left out on purpose: word() stops at these characters, so "j.doe" comes back as one
// word.
bool isSpecial(char c)
{
    switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':': case '"':
        return true;
    default:
        return false;
    }
}

// Holds a view, not a copy, so the text given must outlive the lexer.
class AddressLexer {
public:
    explicit AddressLexer(std::string_view text) : text_(text) {}

    // Skips blanks and comments; the text of the last comment is kept.
    void skip()
    {
        while (at_ < text_.size()) {
            if (isSpace(text_[at_])) {
                ++at_;
            } else if (text_[at_] == '(') {
                comment_.clear();
                int depth = 0;
                for (; at_ < text_.size(); ++at_) {
                    char c = text_[at_];
                    if (c == '\\' && at_ + 1 < text_.size()) {
                        comment_ += text_[++at_];
                        continue;
                    }
                    // The opening parenthesis is dropped but nested ones are kept: "(a (b) c)"
                    // leaves "a (b) c". The depth goes up here even when the test fails, which is
                    // what pairs the inner parentheses.
                    if (c == '(' && depth++ == 0)
                        continue;
                    if (c == ')' && --depth == 0) {
                        // The break bypasses the loop's own increment, so the closing parenthesis
                        // is stepped over here.
                        ++at_;
                        break;
                    }
                    comment_ += c;
                }
            } else {
                return;
            }
        }
    }
    char peek()
    {
        skip();
        return at_ < text_.size() ? text_[at_] : '\0';
    }
    // Does not check the bounds. Reads test at_ against the size with "<", so a position beyond
    // the end still counts as the end.
    void take() { ++at_; }
    // An atom (dots included) or a quoted string; quoted says which.
    std::string word(bool& quoted)
    {
        skip();
        std::string out;
        quoted = at_ < text_.size() && text_[at_] == '"';
        if (quoted) {
            // A backslash makes the next character plain text, so an escaped quote does not close
            // the string. Without a closing quote the rest of the text is taken.
            for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
                if (text_[at_] == '\\' && at_ + 1 < text_.size())
                    ++at_;
                out += text_[at_];
            }
            if (at_ < text_.size())
                ++at_;
            return out;
        }
        while (at_ < text_.size() && !isSpace(text_[at_]) && !isSpecial(text_[at_]))
            out += text_[at_++];
        return out;
    }
    bool atEnd() { return peek() == '\0'; }
    // What stands between "<" (already taken) and ">", blanks and comments
    // left out, quoted strings without their quotes.
    std::string angleContent()
    {
        std::string out;
        // Each peek drops blanks and comments between characters, so "j @ x" is gathered as "j@x".
        // A missing ">" ends at the end of the text.
        while (peek() != '\0') {
            char c = text_[at_];
            if (c == '>') {
                ++at_;
                break;
            }
            if (c == '"') {
                bool quoted = false;
                out += word(quoted);
                continue;
            }
            out += c;
            ++at_;
        }
        return out;
    }
    std::string& comment() { return comment_; }

private:
    std::string_view text_;
    std::size_t at_ = 0;
    std::string comment_;
};

// Splits at the last "@", because a quoted local part may hold one itself: "a@b"@c arrives without
// quotes as a@b@c and gives mailbox a@b and host c.
void splitAddrSpec(const std::string& spec, EnvelopeAddress& address)
{
    std::size_t atSign = spec.rfind('@');
    if (atSign == std::string::npos) {
        address.mailbox = spec;
        // An empty host rather than an unset one: a mailbox with host NIL is how a group's start
        // is marked, and this is an ordinary address.
        address.host = std::string();
    } else {
        address.mailbox = spec.substr(0, atSign);
        address.host = spec.substr(atSign + 1);
    }
}

// Inside "<...>": an optional route ("@a,@b:") and the addr-spec.
void angleAddress(AddressLexer& lex, EnvelopeAddress& address)
{
    std::string raw = lex.angleContent();
    std::size_t colon = raw.find(':');
    // In "@a,@b:joe@c" the route becomes "@a,@b" and "joe@c" is left to split. A colon without a
    // leading "@" is not taken for a route.
    if (!raw.empty() && raw.front() == '@' && colon != std::string::npos) {
        address.route = raw.substr(0, colon);
        raw.erase(0, colon + 1);
    }
    splitAddrSpec(raw, address);
}

} // namespace

// Each turn of the outer loop reads one entry up to a comma, the end, or a semicolon that closes a
// group. Empty entries, as between two commas, add nothing.
std::vector<EnvelopeAddress> parseAddressList(std::string_view value)
{
    std::vector<EnvelopeAddress> out;
    AddressLexer lex(value);
    bool inGroup = false;
    while (!lex.atEnd()) {
        // Whether the words are a display name or an address is known only once "<" does or does
        // not appear, so both readings are built side by side: phrase with blanks between words,
        // spec without. For "John Doe <j@x>" the phrase is used and the spec "JohnDoe" is dropped.
        std::string phrase, spec;
        bool sawWord = false, quoted = false, angle = false;
        EnvelopeAddress address;
        // Cleared after atEnd, which may itself have read a comment, so that one address's comment
        // does not name the next.
        lex.comment().clear();
        while (true) {
            char c = lex.peek();
            if (c == '\0' || c == ',' || (c == ';' && inGroup))
                break;
            if (c == '<') {
                lex.take();
                angleAddress(lex, address);
                angle = true;
                continue;
            }
            if (c == ':' && !inGroup && !angle) {
                lex.take();
                // "Team: a@b, c@d;" yields a start entry with mailbox Team, two members, then an
                // all-empty end entry. The text gathered so far is reset below so the first member
                // starts afresh.
                out.push_back({std::nullopt, std::nullopt, phrase.empty() ? spec : phrase, std::nullopt});
                inGroup = true;
                phrase.clear();
                spec.clear();
                sawWord = false;
                continue;
            }
            if (c == '@' || c == '.' || c == ';' || c == ':' || c == '>' || c == ')') {
                lex.take();
                spec += c;
                continue;
            }
            std::string w = lex.word(quoted);
            if (w.empty()) {
                lex.take();
                continue;
            }
            if (!phrase.empty() || sawWord)
                phrase += ' ';
            phrase += w;
            spec += w; // a quoted local part is given without its quotes
            sawWord = true;
        }
        if (angle) {
            if (!phrase.empty())
                address.name = phrase;
            out.push_back(std::move(address));
        } else if (!spec.empty()) {
            splitAddrSpec(spec, address);
            // The older form "joe@x (Joe Doe)" has its display name in the comment.
            if (!lex.comment().empty())
                address.name = lex.comment();
            out.push_back(std::move(address));
        }
        // The separator that stopped the inner loop is still unread. A semicolon must close the
        // group before it is taken.
        char c = lex.peek();
        if (c == ';' && inGroup) {
            out.push_back({});
            inGroup = false;
        }
        if (c != '\0')
            lex.take();
    }
    // A group left open by the text still gets its end entry, so starts and ends stay paired.
    if (inGroup)
        out.push_back({});
    return out;
}

namespace {

// An unset value is NIL, while an empty one is still written as a string; the two mean different
// things for a host.
void appendOptional(std::string& out, const std::optional<std::string>& text)
{
    if (text)
        appendString(out, *text);
    else
        out += "NIL";
}

std::vector<EnvelopeAddress> addressesOf(const Envelope& envelope, Envelope::Field field)
{
    if (!envelope.has(field))
        return {};
    return parseAddressList(envelope.get(field));
}

void appendAddresses(std::string& out, const std::vector<EnvelopeAddress>& list)
{
    if (list.empty()) {
        out += "NIL";
        return;
    }
    // The inner lists follow each other without a blank, as IMAP wants; the blanks separate only
    // the four values within one address.
    out += '(';
    for (const EnvelopeAddress& a : list) {
        out += '(';
        appendOptional(out, a.name);
        out += ' ';
        appendOptional(out, a.route);
        out += ' ';
        appendOptional(out, a.mailbox);
        out += ' ';
        appendOptional(out, a.host);
        out += ')';
    }
    out += ')';
}

// A field that is there is a string; an empty one too for the subject
// (an empty subject was written), but not for the date and the ids.
void appendField(std::string& out, const Envelope& envelope, Envelope::Field field)
{
    if (envelope.has(field) && (field == Envelope::Subject || !envelope.get(field).empty()))
        appendString(out, envelope.get(field));
    else
        out += "NIL";
}

} // namespace

void appendEnvelope(std::string& out, const Envelope& envelope)
{
    out += '(';
    appendField(out, envelope, Envelope::Date);
    out += ' ';
    appendField(out, envelope, Envelope::Subject);
    out += ' ';
    // Parsed once and kept, since Sender and Reply-To may both fall back to it.
    const std::vector<EnvelopeAddress> from = addressesOf(envelope, Envelope::From);
    appendAddresses(out, from);
    // An absent or empty Sender or Reply-To is the From.
    for (Envelope::Field f : {Envelope::Sender, Envelope::ReplyTo}) {
        out += ' ';
        // The test is on the parsed list, so a value that yields no address, such as a lone comma,
        // falls back too.
        std::vector<EnvelopeAddress> list = addressesOf(envelope, f);
        appendAddresses(out, list.empty() ? from : list);
    }
    for (Envelope::Field f : {Envelope::To, Envelope::Cc, Envelope::Bcc}) {
        out += ' ';
        appendAddresses(out, addressesOf(envelope, f));
    }
    out += ' ';
    appendField(out, envelope, Envelope::InReplyTo);
    out += ' ';
    appendField(out, envelope, Envelope::MessageId);
    out += ')';
}

} // namespace postbox::imap

