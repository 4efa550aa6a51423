// SEARCH programs: parsed from the argument tree by one table of keys, their
// And groups ordered cheapest first, evaluated with short cuts.

#include "protocol/imap/imap_search.h"

#include <algorithm>
#include <array>

#include "protocol/imap/imap_date.h"

namespace postbox::imap {

namespace {

using Kind = SearchKey::Kind;

// The operands that follow a key word. parseInList switches on this, so a new value needs a case
// there.
enum class Takes : std::uint8_t { Nothing, String, Date, Number, Flag, Header, Key, TwoKeys, Set, ModSeq };

// flag is the fixed flag a word stands for, copied into the key's text. KEYWORD and UNKEYWORD
// leave it empty because their flag comes from the client.
struct KeyRow {
    std::string_view name;
    Kind kind;
    Takes takes;
    std::string_view flag = {};
};

// Names are in upper case because they are compared with upperAtom(). A negated word shares its
// flag with the plain one and differs only in kind: UNSEEN is NoFlag with the flag of SEEN.
constexpr std::array<KeyRow, 38> kKeys = {{
    {"ALL", Kind::All, Takes::Nothing},
    {"ANSWERED", Kind::Flag, Takes::Nothing, "\\Answered"},
    {"DELETED", Kind::Flag, Takes::Nothing, "\\Deleted"},
    {"DRAFT", Kind::Flag, Takes::Nothing, "\\Draft"},
    {"FLAGGED", Kind::Flag, Takes::Nothing, "\\Flagged"},
    {"RECENT", Kind::Flag, Takes::Nothing, "\\Recent"},
    {"SEEN", Kind::Flag, Takes::Nothing, "\\Seen"},
    {"UNANSWERED", Kind::NoFlag, Takes::Nothing, "\\Answered"},
    {"UNDELETED", Kind::NoFlag, Takes::Nothing, "\\Deleted"},
    {"UNDRAFT", Kind::NoFlag, Takes::Nothing, "\\Draft"},
    {"UNFLAGGED", Kind::NoFlag, Takes::Nothing, "\\Flagged"},
    {"UNSEEN", Kind::NoFlag, Takes::Nothing, "\\Seen"},
    {"OLD", Kind::NoFlag, Takes::Nothing, "\\Recent"},
    {"NEW", Kind::And, Takes::Nothing},
    {"KEYWORD", Kind::Flag, Takes::Flag},
    {"UNKEYWORD", Kind::NoFlag, Takes::Flag},
    {"BEFORE", Kind::Before, Takes::Date},
    {"ON", Kind::On, Takes::Date},
    {"SINCE", Kind::Since, Takes::Date},
    {"SENTBEFORE", Kind::SentBefore, Takes::Date},
    {"SENTON", Kind::SentOn, Takes::Date},
    {"SENTSINCE", Kind::SentSince, Takes::Date},
    {"LARGER", Kind::Larger, Takes::Number},
    {"SMALLER", Kind::Smaller, Takes::Number},
    {"UID", Kind::Uid, Takes::Set},
    {"HEADER", Kind::Header, Takes::Header},
    {"BODY", Kind::Body, Takes::String},
    {"TEXT", Kind::Text, Takes::String},
    {"FROM", Kind::From, Takes::String},
    {"TO", Kind::To, Takes::String},
    {"CC", Kind::Cc, Takes::String},
    {"BCC", Kind::Bcc, Takes::String},
    {"SUBJECT", Kind::Subject, Takes::String},
    {"MODSEQ", Kind::ModSeq, Takes::ModSeq},
    {"NOT", Kind::Not, Takes::Key},
    {"OR", Kind::Or, Takes::TwoKeys},
}};

// Bounds the recursion of parseInList. Parentheses are not the only way to nest: NOT NOT NOT SEEN
// goes one level deeper with each NOT and has no list at all.
constexpr std::size_t kMaxDepth = 64;

std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return out;
}

// What evaluating a key costs: 0 numbers and flags, 1 the cached structure,
// 2 the message's bytes.
int cost(const SearchKey& key)
{
    switch (key.kind) {
    case Kind::From: case Kind::To: case Kind::Cc: case Kind::Bcc: case Kind::Subject:
    case Kind::SentBefore: case Kind::SentOn: case Kind::SentSince:
        return 1;
    case Kind::Header: case Kind::Body: case Kind::Text:
        return 2;
    case Kind::Not: case Kind::Or: case Kind::And: {
        // A group is as dear as its dearest child: OR SEEN BODY x costs 2, since the body may have
        // to be read.
        int most = 0;
        for (const SearchKey& child : key.children)
            most = std::max(most, cost(child));
        return most;
    }
    default:
        return 0;
    }
}

// Gives nothing for a non-atom, an empty text or a non-digit. Nineteen digits stay below 10^19,
// which fits in 64 bits, so the loop cannot overflow; callers then apply their own smaller limits.
std::optional<std::uint64_t> numberOf(const Argument& a)
{
    if (a.kind != ArgumentKind::Atom || a.text.empty() || a.text.size() > 19)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : a.text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value;
}

// Walks the argument list once, at_ being the next top-level argument to read. Methods return
// nullptr on success or the error text. The arguments are held by reference and must outlive the
// parser.
class SearchParser {
public:
    SearchParser(const std::vector<Argument>& args, std::size_t at) : args_(args), at_(at) {}

    // Takes an optional RETURN, then an optional CHARSET, then at least one key, in that order.
    // After an error the program may be half filled, and parseSearch drops it.
    const char* parseAll(SearchProgram& program)
    {
        program.root.kind = Kind::And;
        if (more() && args_[at_].upperAtom() == "RETURN") {
            if (const char* error = returnOptions(program))
                return error;
        }
        if (more() && args_[at_].upperAtom() == "CHARSET") {
            ++at_;
            if (!more() || !args_[at_].isAString())
                return kSearchMissingArgument;
            // The charset may come quoted or as a literal, for which upperAtom() gives an empty
            // string, so the text is upper-cased directly.
            std::string charset = upper(args_[at_++].text);
            if (charset != "UTF-8" && charset != "US-ASCII")
                return kSearchBadCharset;
        }
        if (!more())
            return kSearchMissingArgument;
        // Keys side by side must all match, so they become children of the root And. Each
        // successful parseInList call moves at_ forward by at least one, which ends the loop.
        while (more()) {
            SearchKey key;
            if (const char* error = parseInList(args_, at_, key, 0))
                return error;
            program.root.children.push_back(std::move(key));
        }
        program.usesModSeq = usesModSeq_;
        // Sorting waits until the tree is whole, because a group's cost depends on all its
        // children.
        order(program.root);
        return nullptr;
    }

private:
    bool more() const { return at_ < args_.size(); }

    // Entered with at_ on the word RETURN and, on success, left with at_ just past the option
    // list.
    const char* returnOptions(SearchProgram& program)
    {
        ++at_;
        if (!more() || args_[at_].kind != ArgumentKind::List)
            return kSearchBadReturn;
        SearchReturn options;
        static constexpr std::pair<std::string_view, bool SearchReturn::*> kOptions[] = {
            {"MIN", &SearchReturn::min}, {"MAX", &SearchReturn::max},
            {"ALL", &SearchReturn::all}, {"COUNT", &SearchReturn::count},
        };
        for (const Argument& a : args_[at_].items) {
            std::string name = a.upperAtom();
            auto option = std::find_if(std::begin(kOptions), std::end(kOptions),
                                       [&](const auto& o) { return o.first == name; });
            // An item that is not an atom has an empty upperAtom(), matches no option and is
            // refused here too. A repeated option merely sets its member again.
            if (option == std::end(kOptions))
                return kSearchBadReturn;
            options.*(option->second) = true;
        }
        // RETURN () asks for the same as RETURN (ALL).
        if (args_[at_].items.empty())
            options.all = true;
        ++at_;
        program.esearch = options;
        return nullptr;
    }

    // Reads one key with its operands from list, starting at at, and leaves at behind them. The
    // caller must make sure that at is within the list. Nested keys come back here with depth + 1.
    const char* parseInList(const std::vector<Argument>& list, std::size_t& at, SearchKey& key, std::size_t depth)
    {
        if (depth > kMaxDepth)
            return kSearchTooDeep;
        const Argument& a = list[at++];
        if (a.kind == ArgumentKind::List) {
            if (a.items.empty())
                return kSearchBadKey;
            key.kind = Kind::And;
            // The group has its own index, so a key inside cannot take an operand from beyond the
            // closing parenthesis: (NOT) SEEN fails for want of an argument.
            std::size_t inner = 0;
            while (inner < a.items.size()) {
                SearchKey child;
                if (const char* error = parseInList(a.items, inner, child, depth + 1))
                    return error;
                key.children.push_back(std::move(child));
            }
            return nullptr;
        }
        if (a.kind != ArgumentKind::Atom)
            return kSearchBadKey;
        std::string name = a.upperAtom();
        auto row = std::find_if(kKeys.begin(), kKeys.end(), [&](const KeyRow& r) { return r.name == name; });
        // A word that is no key is tried as a set of message numbers, so 2:4 becomes a Sequence
        // key.
        if (row == kKeys.end()) {
            auto set = SequenceSet::parse(a.text);
            if (!set)
                return kSearchBadKey;
            key.kind = Kind::Sequence;
            key.set = std::move(*set);
            return nullptr;
        }
        key.kind = row->kind;
        key.text = std::string(row->flag);
        // Steps over the next operand and returns it, or null at the end of the list, where at
        // stays put.
        auto argument = [&]() -> const Argument* { return at < list.size() ? &list[at++] : nullptr; };
        switch (row->takes) {
        case Takes::Nothing:
            // NEW has no flag of its own: it is an And of having \Recent and lacking \Seen.
            if (name == "NEW") {
                key.children.push_back({Kind::Flag, "\\Recent", 0, {}, {}});
                key.children.push_back({Kind::NoFlag, "\\Seen", 0, {}, {}});
            }
            return nullptr;
        case Takes::String:
        case Takes::Flag: {
            const Argument* value = argument();
            if (!value || !value->isAString())
                return kSearchMissingArgument;
            key.text = value->text;
            // Only string searches get a matcher; KEYWORD and UNKEYWORD keep just the flag's text.
            if (row->takes == Takes::String)
                key.matcher = TextMatcher(key.text);
            return nullptr;
        }
        case Takes::Header: {
            const Argument* field = argument();
            const Argument* value = argument();
            if (!field || !value || !field->isAString() || !value->isAString() || field->text.empty())
                return kSearchMissingArgument;
            // The field name travels as the text of a child whose kind All is only a filler. Code
            // walking the tree must not take this child for a condition. An empty value is
            // accepted, an empty field name is not.
            key.children.push_back({Kind::All, field->text, 0, {}, {}});
            key.text = value->text;
            key.matcher = TextMatcher(key.text);
            return nullptr;
        }
        case Takes::Date: {
            const Argument* value = argument();
            if (!value || !value->isAString())
                return kSearchMissingArgument;
            auto day = parseSearchDate(value->text);
            if (!day)
                return kSearchBadDate;
            key.number = static_cast<std::uint64_t>(*day);
            return nullptr;
        }
        case Takes::Number: {
            const Argument* value = argument();
            auto n = value ? numberOf(*value) : std::nullopt;
            // An operand that is there but unusable is a bad number; none at all is a missing
            // argument. 4294967295 is the largest value accepted.
            if (!n || *n > UINT32_MAX)
                return value ? kSearchBadNumber : kSearchMissingArgument;
            key.number = *n;
            return nullptr;
        }
        case Takes::Set: {
            const Argument* value = argument();
            // A set must be an atom, so a quoted "1:5" is refused as a bad set.
            auto set = value && value->kind == ArgumentKind::Atom ? SequenceSet::parse(value->text) : std::nullopt;
            if (!set)
                return value ? kSearchBadSet : kSearchMissingArgument;
            key.set = std::move(*set);
            return nullptr;
        }
        case Takes::ModSeq: {
            // MODSEQ [entry-name entry-type] mod-sequence-valzer
            const Argument* value = argument();
            // A string here can only be the optional entry name, so a type word must follow and
            // then the number. Name and type are checked for form but not kept: MODSEQ "x" ALL 77
            // yields the same key as MODSEQ 77.
            if (value && value->isString()) {
                const Argument* type = argument();
                std::string kind = type ? type->upperAtom() : std::string();
                if (kind != "PRIV" && kind != "SHARED" && kind != "ALL")
                    return kSearchBadKey;
                value = argument();
            }
            auto n = value ? numberOf(*value) : std::nullopt;
            // numberOf lets through nineteen digits, up to 9999999999999999999, so values above
            // the signed 64-bit maximum are stopped here.
            if (!n || *n > static_cast<std::uint64_t>(INT64_MAX))
                return value ? kSearchBadNumber : kSearchMissingArgument;
            key.number = *n;
            // Kept in the parser and not in the key, so that a MODSEQ deep inside NOT or OR still
            // marks the whole program.
            usesModSeq_ = true;
            return nullptr;
        }
        case Takes::Key:
        case Takes::TwoKeys:
            // The operands are whole keys from the same list, each with its own operands: OR SEEN
            // NOT DELETED gives the children SEEN and NOT DELETED.
            for (int i = row->takes == Takes::Key ? 1 : 2; i > 0; --i) {
                if (at >= list.size())
                    return kSearchMissingArgument;
                SearchKey child;
                if (const char* error = parseInList(list, at, child, depth + 1))
                    return error;
                key.children.push_back(std::move(child));
            }
            return nullptr;
        }
        return kSearchBadKey;
    }

    // Puts cheap keys first, from the innermost groups outwards, so that evaluation can stop
    // before the dear ones. BODY x SEEN FROM y has costs 2, 0, 1 and becomes SEEN, FROM y, BODY x.
    // Keys of equal cost keep the client's order.
    static void order(SearchKey& key)
    {
        for (SearchKey& child : key.children)
            order(child);
        if (key.kind == Kind::And)
            std::stable_sort(key.children.begin(), key.children.end(),
                             [](const SearchKey& a, const SearchKey& b) { return cost(a) < cost(b); });
        // An Or from the parser always has two children, and swapping them does not change what it
        // matches.
        if (key.kind == Kind::Or && cost(key.children[1]) < cost(key.children[0]))
            std::swap(key.children[0], key.children[1]);
    }

    const std::vector<Argument>& args_;
    std::size_t at_;
    bool usesModSeq_ = false;
};

} // namespace

// Parses the keys from index from onwards and returns either the program or an error text, with
// the other one empty.
SearchParse parseSearch(const std::vector<Argument>& args, std::size_t from)
{
    SearchProgram program;
    SearchParser parser(args, from);
    if (const char* error = parser.parseAll(program))
        return {std::nullopt, error};
    // Any cost above 0 means that some key needs the cached structure or the message's bytes;
    // numbers and flags alone leave this false.
    program.readsMessages = cost(program.root) > 0;
    return {std::move(program), nullptr};
}

} // namespace postbox::imap
