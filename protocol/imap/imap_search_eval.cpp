// Evaluating a SEARCH program against one message, and writing the answers.

#include <algorithm>

#include "protocol/imap/imap_date.h"
#include "protocol/imap/imap_search.h"
#include "protocol/imap/message_structure.h"
#include "protocol/imap/mime_header.h"

namespace postbox::imap {

namespace {

using Kind = SearchKey::Kind;

// Turns a moment into a day number in the server's local time zone, so that BEFORE, ON and SINCE
// compare whole days and ignore the time. tm_year counts from 1900 and tm_mon from 0, hence the
// two corrections.
long internalDay(std::time_t moment)
{
    std::tm local{};
    localtime_r(&moment, &local);
    return daysFromCivil(local.tm_year + 1900, static_cast<unsigned>(local.tm_mon + 1),
                         static_cast<unsigned>(local.tm_mday));
}

// The day is kept in the unsigned number field. Going through int64_t brings a negative day back:
// -1 is held as 2^64-1 and read as -1 again.
long dayOfKey(const SearchKey& key)
{
    return static_cast<long>(static_cast<std::int64_t>(key.number));
}

// Walks the key tree for one message, asking the SearchContext only for what the key at hand
// needs. It holds a reference to the context, and matches() makes a new one for each message.
class Evaluator {
public:
    Evaluator(SearchContext& message, std::uint32_t maxSequence, std::uint32_t maxUid)
        : m_(message), maxSequence_(maxSequence), maxUid_(maxUid)
    {
    }

    bool eval(const SearchKey& key)
    {
        // Keys rely on the shape the tree has: Not needs one child, Or two, and Header one whose
        // text is the field name.
        switch (key.kind) {
        case Kind::All: return true;
        case Kind::Flag: return m_.hasFlag(key.text);
        case Kind::NoFlag: return !m_.hasFlag(key.text);
        case Kind::Before: return internalDay(m_.internalDate()) < dayOfKey(key);
        case Kind::On: return internalDay(m_.internalDate()) == dayOfKey(key);
        case Kind::Since: return internalDay(m_.internalDate()) >= dayOfKey(key);
        case Kind::SentBefore: return sentDay() < dayOfKey(key);
        case Kind::SentOn: return sentDay() == dayOfKey(key);
        case Kind::SentSince: return sentDay() >= dayOfKey(key);
        // Both size keys are strict: a message of exactly 1000 bytes matches neither LARGER 1000
        // nor SMALLER 1000. MODSEQ below includes the number itself.
        case Kind::Larger: return m_.size() > key.number;
        case Kind::Smaller: return m_.size() < key.number;
        // The maximum is passed along so that "*" in the set can be resolved at evaluation, with
        // sequence numbers and UIDs each having their own.
        case Kind::Sequence: return key.set.contains(m_.sequence(), maxSequence_);
        case Kind::Uid: return key.set.contains(m_.uid(), maxUid_);
        case Kind::ModSeq: return m_.modSeq() >= key.number;
        case Kind::From: return envelopeField(Envelope::From, key);
        case Kind::To: return envelopeField(Envelope::To, key);
        case Kind::Cc: return envelopeField(Envelope::Cc, key);
        case Kind::Bcc: return envelopeField(Envelope::Bcc, key);
        case Kind::Subject: return envelopeField(Envelope::Subject, key);
        case Kind::Header: return header(key);
        case Kind::Body: return text(key, false);
        case Kind::Text: return text(key, true);
        case Kind::Not: return !eval(key.children.front());
        // The second key is evaluated only if the first fails, so a cheap first key can spare
        // loading the message.
        case Kind::Or: return eval(key.children[0]) || eval(key.children[1]);
        case Kind::And:
            // Stops at the first key that fails, in the order of the children. An And without
            // children matches every message.
            return std::all_of(key.children.begin(), key.children.end(), [this](const SearchKey& k) { return eval(k); });
        }
        return false;
    }

private:
    // The Date field's day; the receipt day where the message has none.
    long sentDay()
    {
        // The structure may be missing, or present without a usable date; both fall back to the
        // receipt day, so these keys always have a day to compare.
        const MessageStructure* s = m_.structure();
        if (s && s->sentDay())
            return *s->sentDay();
        return internalDay(m_.internalDate());
    }

    bool envelopeField(Envelope::Field field, const SearchKey& key)
    {
        auto value = m_.envelopeField(field);
        // A missing field fails even for an empty search string, while a field that is present
        // matches it.
        if (!value)
            return false;
        // Text that is already folded is searched directly. Folding it again would be wasted work,
        // and decoding is not needed for it either.
        if (value->folded)
            return key.matcher.foundFolded(value->text);
        // Skips the decoder and its copy for the common value without encoded words.
        if (!hasEncodedWords(value->text))
            return key.matcher.found(value->text);
        return key.matcher.found(decodeHeaderValue(value->text));
    }

    bool header(const SearchKey& key)
    {
        // Both are needed: the structure says where the header ends, the bytes hold fields that
        // the envelope does not keep.
        const MessageStructure* s = m_.structure();
        auto bytes = m_.message();
        if (!s || !bytes)
            return false;
        const BodyPart& root = s->parts().front();
        // Limits the search to the message's own header, so a line in the body that looks like a
        // field is not taken for one. The minimum keeps the end within the bytes at hand.
        std::string_view header = bytes->substr(0, std::min<std::size_t>(root.bodyStart, bytes->size()));
        HeaderReader reader(header);
        HeaderField field;
        while (reader.next(field)) {
            if (!equalsNoCase(field.name, key.children.front().text))
                continue;
            // A field may occur several times, as Received does, and one matching occurrence is
            // enough. Since an empty string is found in any value, HEADER with an empty string
            // tests whether the field exists.
            if (key.matcher.found(decodeHeaderValue(unfold(field.rawValue))))
                return true;
        }
        return false;
    }

    bool text(const SearchKey& key, bool withHeader)
    {
        const MessageStructure* s = m_.structure();
        auto bytes = m_.message();
        if (!s || !bytes)
            return false;
        return messageContains(*s, *bytes, key.matcher, withHeader, true);
    }

    SearchContext& m_;
    std::uint32_t maxSequence_;
    std::uint32_t maxUid_;
};

} // namespace

std::optional<SearchContext::Field> SearchContext::envelopeField(Envelope::Field field)
{
    const MessageStructure* s = structure();
    if (!s || !s->envelope().has(field))
        return std::nullopt;
    // Prefers the text kept ready for searching and marks it as folded, so that the evaluator
    // neither decodes nor folds it. The views returned point into the structure, so the context
    // must keep that alive while they are used.
    if (const std::string* folded = s->searchText(field))
        return Field{*folded, true};
    return Field{s->envelope().get(field), false};
}

bool matches(const SearchProgram& program, SearchContext& message, std::uint32_t maxSequence, std::uint32_t maxUid)
{
    return Evaluator(message, maxSequence, maxUid).eval(program.root);
}

std::string searchResponse(const std::vector<std::uint32_t>& numbers, std::optional<std::uint64_t> highestModSeq)
{
    std::string out = "* SEARCH";
    for (std::uint32_t n : numbers) {
        out += ' ';
        out += std::to_string(n);
    }
    // With no matches the answer is just "* SEARCH", without a MODSEQ.
    if (highestModSeq && !numbers.empty())
        out += " (MODSEQ " + std::to_string(*highestModSeq) + ")";
    return out;
}

std::string esearchResponse(std::string_view tag, bool uid, const SearchReturn& options,
                            const std::vector<std::uint32_t>& numbers, std::optional<std::uint64_t> highestModSeq)
{
    std::string out = "* ESEARCH (TAG \"";
    out.append(tag);
    out += "\")";
    if (uid)
        out += " UID";
    // MIN and MAX are read off the two ends, and COUNT must not count a number twice, so a sorted
    // copy without duplicates is made: 9, 2, 5, 5 becomes 2, 5, 9, giving MIN 2, MAX 9 and COUNT
    // 3.
    std::vector<std::uint32_t> sorted = numbers;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (!sorted.empty()) {
        if (options.min)
            out += " MIN " + std::to_string(sorted.front());
        if (options.max)
            out += " MAX " + std::to_string(sorted.back());
    }
    // COUNT is the one result given when nothing matched, as COUNT 0; MIN, MAX, ALL and MODSEQ are
    // left out because they have no value then.
    if (options.count)
        out += " COUNT " + std::to_string(sorted.size());
    if (!sorted.empty()) {
        if (options.all)
            out += " ALL " + compactNumbers(sorted);
        if (highestModSeq)
            out += " MODSEQ " + std::to_string(*highestModSeq);
    }
    return out;
}

} // namespace postbox::imap
