// Building a message's structure in one pass over its bytes: each header read
// once, multipart bodies split at their boundary lines, message/rfc822 parts
// descended into. Only the header fields' values go through GMime (the Date).

#include "protocol/imap/message_structure.h"

#include <gmime/gmime.h>

#include <algorithm>

#include "protocol/imap/imap_date.h"
#include "protocol/imap/imap_envelope.h"
#include "protocol/imap/gmime_ready.h"
#include "protocol/imap/imap_search_text.h"
#include "protocol/imap/mime_header.h"

namespace postbox::imap {

namespace {

// Turns a message's bytes into a flat list of parts, then answers questions from that list.
// StructureBuilder appends a part, reads its header, and recurses into multipart bodies and
// message/rfc822 parts, so a part always stands before its descendants. parse() runs the builder
// and then makes the envelope and search texts from the first envelope, which is the message's
// own. child() and find() rely on that order and on the next links to turn part numbers into
// indexes.
constexpr int kMaxDepth = 32;

struct EnvelopeName {
    std::string_view name;
    Envelope::Field field;
};

constexpr EnvelopeName kEnvelopeFields[] = {
    {"Date", Envelope::Date}, {"Subject", Envelope::Subject}, {"From", Envelope::From},
    {"Sender", Envelope::Sender}, {"Reply-To", Envelope::ReplyTo}, {"To", Envelope::To},
    {"Cc", Envelope::Cc}, {"Bcc", Envelope::Bcc}, {"In-Reply-To", Envelope::InReplyTo},
    {"Message-ID", Envelope::MessageId},
};

std::uint32_t countLines(std::string_view body)
{
    std::uint32_t lines = 0;
    // Line ends, as other servers count: a last line without one is not counted.
    for (char c : body)
        lines += c == '\n';
    return lines;
}

// The calendar day is read in the date's own zone, without conversion to UTC: 23:30 -0500 on 1
// January stays 1 January. A value that cannot be decoded gives no day.
std::optional<long> dayOfDateField(const std::string& value)
{
    gmimeReady();
    GDateTime* date = g_mime_utils_header_decode_date(value.c_str());
    if (!date)
        return std::nullopt;
    int year = 0, month = 0, day = 0;
    g_date_time_get_ymd(date, &year, &month, &day);
    g_date_time_unref(date);
    return daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
}

// Whether the line at start is a delimiter of boundary; closing when it ends
// the multipart. Blanks may pad the line.
bool isDelimiter(std::string_view text, std::size_t start, std::size_t end, std::string_view boundary,
                 bool& closing)
{
    // The length test comes first, so that the two dashes and the boundary can be read without
    // leaving the line.
    if (end - start < boundary.size() + 2 || text[start] != '-' || text[start + 1] != '-' ||
        text.compare(start + 2, boundary.size(), boundary) != 0)
        return false;
    std::size_t at = start + 2 + boundary.size();
    closing = at + 1 < end && text[at] == '-' && text[at + 1] == '-';
    if (closing)
        at += 2;
    // Nothing but blanks may follow, so with boundary "ab" the line "--abc" is no delimiter. The
    // caller may use closing only when the result is true.
    for (; at < end; ++at)
        if (text[at] != ' ' && text[at] != '\t' && text[at] != '\r' && text[at] != '\n')
            return false;
    return true;
}

} // namespace

bool BodyPart::isMultipart() const
{
    return equalsNoCase(type, "multipart");
}

// The child count matters: a message/rfc822 part that was encoded or nested too deep has no inner
// message after it, and stepping to the next index would reach an unrelated part.
bool BodyPart::isMessage() const
{
    return childCount == 1 && equalsNoCase(type, "message") && equalsNoCase(subtype, "rfc822");
}

// Fills a MessageStructure in one recursive descent. Offsets are relative to the whole message at
// every depth, because text_ is never narrowed.
class StructureBuilder {
public:
    StructureBuilder(std::string_view message, MessageStructure& out) : text_(message), out_(out) {}

    // Appends the part that occupies [start, end), then its descendants, and returns its index.
    // digestChild changes the default type; messageNode marks a message's own node, which gets an
    // envelope.
    std::uint32_t part(std::size_t start, std::size_t end, bool digestChild, int depth, bool messageNode)
    {
        // The index is kept because recursion grows parts_ and may move its elements. The
        // reference p below is good just for its block, where no part is added.
        const auto index = static_cast<std::uint32_t>(out_.parts_.size());
        out_.parts_.emplace_back();
        std::size_t bodyStart = headerEnd(text_, start, end);
        {
            BodyPart& p = out_.parts_[index];
            p.headerStart = static_cast<std::uint32_t>(start);
            p.bodyStart = static_cast<std::uint32_t>(bodyStart);
            p.bodyEnd = static_cast<std::uint32_t>(end);
            p.lines = countLines(text_.substr(bodyStart, end - bodyStart));
            // This is a default that a valid Content-Type field replaces in readHeader(), so it
            // must be set before the header is read.
            if (digestChild) {
                p.type = "message";
                p.subtype = "rfc822";
            }
            if (messageNode) {
                out_.envelopes_.emplace_back();
                // Taken after the envelope is added, so it is the index plus one, and 0 is left to
                // mean no envelope.
                p.envelope = static_cast<std::uint32_t>(out_.envelopes_.size());
            }
            readHeader(text_.substr(start, bodyStart - start), p);
            // Index 0 is the outer message; the dates of messages inside it do not count.
            if (messageNode && index == 0 && out_.envelopes_.front().has(Envelope::Date)) {
                if (auto day = dayOfDateField(out_.envelopes_.front().get(Envelope::Date)))
                    out_.sentDay_ = *day;
            }
            // Text without a charset is in US-ASCII, and says so.
            if (equalsNoCase(p.type, "text") &&
                std::none_of(p.params.begin(), p.params.end(), [](const auto& param) {
                    return equalsNoCase(param.first, "charset");
                }))
                p.params.emplace_back("charset", "us-ascii");
        }
        // Bounds the recursion. At this depth a multipart becomes text, and a message/rfc822 part
        // keeps child count 0, so isMessage() is false for it.
        if (depth >= kMaxDepth) {
            if (out_.parts_[index].isMultipart())
                showAsText(out_.parts_[index]);
            return index;
        }
        // An encoded message/rfc822 body stays a leaf: its bytes would have to be decoded first,
        // and offsets into the decoded text would not fit the message.
        if (out_.parts_[index].isMultipart())
            multipart(index, bodyStart, end, depth);
        else if (equalsNoCase(out_.parts_[index].type, "message") &&
                 equalsNoCase(out_.parts_[index].subtype, "rfc822") && !encoded(out_.parts_[index])) {
            out_.parts_[index].childCount = 1;
            part(bodyStart, end, false, depth + 1, true);
        }
        return index;
    }

private:
    // A multipart without parts (or nested too deep) cannot be described as
    // one: it is shown as text.
    static void showAsText(BodyPart& p)
    {
        // part() adds the default charset before it can know that a multipart has no parts, so the
        // charset is set here. Replacing the list also drops the multipart's own parameters, such
        // as its boundary.
        p.type = "text";
        p.subtype = "plain";
        p.params = {{"charset", "us-ascii"}};
    }

    static bool encoded(const BodyPart& p)
    {
        return p.encoding && (equalsNoCase(*p.encoding, "base64") || equalsNoCase(*p.encoding, "quoted-printable"));
    }

    // Reads one part's header into p and, for a message's own node, into its envelope. For a
    // repeated envelope field the first one counts, and for Content-Type the first that parses;
    // for the other Content- fields a later one replaces an earlier one.
    void readHeader(std::string_view header, BodyPart& p)
    {
        // The pointer holds because no envelope is added while this header is read.
        Envelope* envelope = p.envelope ? &out_.envelopes_[p.envelope - 1] : nullptr;
        HeaderReader reader(header);
        HeaderField field;
        while (reader.next(field)) {
            if (envelope) {
                for (const EnvelopeName& e : kEnvelopeFields)
                    if (!envelope->has(e.field) && equalsNoCase(field.name, e.name))
                        envelope->set(e.field, unfold(field.rawValue));
            }
            if (field.name.size() < 8 || !equalsNoCase(field.name.substr(0, 8), "Content-"))
                continue;
            std::string_view what = field.name.substr(8);
            if (equalsNoCase(what, "Type") && !p.typeGiven) {
                MediaValue media = parseMediaValue(unfold(field.rawValue));
                // A value without both type and subtype is ignored: the default type stays, and a
                // later Content-Type field can still be used.
                if (!media.type.empty() && !media.subtype.empty()) {
                    p.type = std::move(media.type);
                    p.subtype = std::move(media.subtype);
                    p.params = std::move(media.params);
                    p.typeGiven = true;
                }
            } else if (equalsNoCase(what, "Transfer-Encoding")) {
                p.encoding = firstToken(field.rawValue);
            } else if (equalsNoCase(what, "ID")) {
                p.id = unfold(field.rawValue);
            } else if (equalsNoCase(what, "Description")) {
                p.description = unfold(field.rawValue);
            } else if (equalsNoCase(what, "MD5")) {
                p.md5 = unfold(field.rawValue);
            } else if (equalsNoCase(what, "Location")) {
                p.location = unfold(field.rawValue);
            } else if (equalsNoCase(what, "Language")) {
                p.language = unfold(field.rawValue);
            } else if (equalsNoCase(what, "Disposition")) {
                MediaValue media = parseMediaValue(unfold(field.rawValue));
                if (!media.type.empty()) {
                    p.disposition = std::move(media.value);
                    p.dispositionParams = std::move(media.params);
                }
            }
        }
    }

    // Works in two steps: it first collects the byte range of each part, then builds the parts, so
    // the child count is known before any child is appended.
    void multipart(std::uint32_t index, std::size_t bodyStart, std::size_t end, int depth)
    {
        std::string boundary;
        for (const auto& [name, value] : out_.parts_[index].params)
            if (equalsNoCase(name, "boundary"))
                boundary = value;
        const bool digest = equalsNoCase(out_.parts_[index].subtype, "digest");
        std::vector<std::pair<std::size_t, std::size_t>> ranges;
        if (!boundary.empty()) {
            // npos means that no part is open. Lines before the first delimiter and after the
            // closing one therefore belong to no part.
            std::size_t partStart = std::string_view::npos;
            std::size_t line = bodyStart;
            while (line < end) {
                std::size_t lf = text_.find('\n', line);
                // find() searches the whole message and may hit a line end beyond this part, so
                // the line is cut at end.
                std::size_t lineEnd = lf == std::string_view::npos || lf >= end ? end : lf + 1;
                bool closing = false;
                if (isDelimiter(text_, line, lineEnd, boundary, closing)) {
                    if (partStart != std::string_view::npos) {
                        // The line end before a delimiter belongs to the delimiter.
                        std::size_t partEnd = line;
                        // For "abc\r\n" before a delimiter the part is "abc". The comparisons with
                        // partStart keep an empty part from running backwards.
                        if (partEnd > partStart && text_[partEnd - 1] == '\n')
                            --partEnd;
                        if (partEnd > partStart && text_[partEnd - 1] == '\r')
                            --partEnd;
                        ranges.emplace_back(partStart, partEnd);
                    }
                    partStart = lineEnd;
                    if (closing) {
                        partStart = std::string_view::npos;
                        break;
                    }
                }
                line = lineEnd;
            }
            // Without a closing delimiter the last part runs to the end of the enclosing body.
            if (partStart != std::string_view::npos)
                ranges.emplace_back(partStart, end);
        }
        if (ranges.empty()) {
            showAsText(out_.parts_[index]);
            return;
        }
        out_.parts_[index].childCount = static_cast<std::uint32_t>(ranges.size());
        // 0 can stand for no previous sibling because index 0 is the outer message, which is
        // nobody's child.
        std::uint32_t previous = 0;
        for (const auto& [from, to] : ranges) {
            std::uint32_t child = part(from, to, digest, depth + 1, false);
            // Siblings need a link because descendants lie between them: if child 1 has its own
            // parts at 2 and 3, the next sibling is at 4 and parts_[1].next is 4.
            if (previous)
                out_.parts_[previous].next = child;
            previous = child;
        }
    }

    std::string_view text_;
    MessageStructure& out_;
};

MessageStructure MessageStructure::parse(std::string_view message)
{
    MessageStructure out;
    out.parts_.reserve(4);
    // The outer call always adds a part and an envelope, even for an empty message, so front() is
    // valid below.
    StructureBuilder(message, out).part(0, message.size(), false, 0, true);
    const Envelope& envelope = out.envelopes_.front();
    appendEnvelope(out.envelopeText_, envelope);
    // What SEARCH compares, made once here where it takes more than ASCII case.
    for (Envelope::Field field : {Envelope::Subject, Envelope::From, Envelope::To, Envelope::Cc, Envelope::Bcc}) {
        const std::string& value = envelope.get(field);
        // A plain ASCII value without encoded words is not stored twice; searchText() returns null
        // for it.
        if (!envelope.has(field) || (!hasEncodedWords(value) && isAscii(value)))
            continue;
        out.searchText_[field] = foldCase(decodeHeaderValue(value));
        out.searchTextPresent_ |= static_cast<std::uint16_t>(1u << field);
    }
    return out;
}

const std::string* MessageStructure::searchText(Envelope::Field field) const
{
    return searchTextPresent_ & (1u << field) ? &searchText_[field] : nullptr;
}

std::optional<long> MessageStructure::sentDay() const
{
    if (sentDay_ == kNoDay)
        return std::nullopt;
    return sentDay_;
}

// The first child directly follows its multipart, and the others are reached through next, so the
// cost grows with n. An index out of range, n of 0 or n above the child count gives -1.
long MessageStructure::child(long index, std::uint32_t n) const
{
    if (index < 0 || static_cast<std::size_t>(index) >= parts_.size() || n == 0 || n > parts_[index].childCount)
        return -1;
    long at = index + 1;
    for (std::uint32_t i = 1; i < n; ++i) {
        at = parts_[static_cast<std::size_t>(at)].next;
        if (at == 0)
            return -1;
    }
    return at;
}

// Walks down one number at a time. Take a multipart at 0 with text at 1 and a message/rfc822 part
// at 2, whose plain text message is at 3. Then {2} gives 2, {2, 1} gives 3, {2, 2} gives -1, and
// an empty list gives 0.
long MessageStructure::find(const std::vector<std::uint32_t>& numbers) const
{
    long node = 0;
    // True while node is a message and not yet a numbered part of one. It lets number 1 name the
    // body of a message that is no multipart, but just once: in the example below a plain part,
    // {1, 1} gives -1.
    bool atMessage = true;
    for (std::uint32_t n : numbers) {
        // A further number after a message/rfc822 part counts inside its message, so the walk
        // steps onto that message first. If the numbers end here, the result stays the part
        // itself.
        if (!atMessage && parts_[static_cast<std::size_t>(node)].isMessage()) {
            ++node;
            atMessage = true;
        }
        const BodyPart& p = parts_[static_cast<std::size_t>(node)];
        if (p.isMultipart() && p.childCount > 0) {
            node = child(node, n);
            if (node < 0)
                return -1;
        } else if (!atMessage || n != 1) {
            // A message that is not a multipart has one part: its body.
            return -1;
        }
        atMessage = false;
    }
    return node;
}

} // namespace postbox::imap
