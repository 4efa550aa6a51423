// FETCH attributes and modifiers from the parser's argument tree.

#include "protocol/imap/imap_fetch_items.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "protocol/imap/imap_quote.h"

namespace postbox::imap {

namespace {

using Kind = FetchItem::Kind;

// Turns the parsed arguments of a FETCH into a FetchRequest, and names body sections again for the
// response. parseFetchItems expands a macro or passes each attribute to addItem, then reads the
// modifiers, then adds the items they imply. The helpers that fill the request return an error
// text, with null for success. A body section is kept in the request's sections while its entry in
// items holds the index, so the two must be filled together. The request's query methods work on
// the finished result.
struct NamedItem {
    std::string_view name;
    Kind kind;
};

// Attributes without a section. BODY followed by brackets reaches addItem as a Section argument
// and is not looked up here.
constexpr std::array<NamedItem, 11> kItems = {{
    {"FLAGS", Kind::Flags},
    {"UID", Kind::Uid},
    {"INTERNALDATE", Kind::InternalDate},
    {"RFC822.SIZE", Kind::Rfc822Size},
    {"ENVELOPE", Kind::Envelope},
    {"BODY", Kind::Body},
    {"BODYSTRUCTURE", Kind::BodyStructure},
    {"MODSEQ", Kind::ModSeq},
    {"RFC822", Kind::Rfc822},
    {"RFC822.HEADER", Kind::Rfc822Header},
    {"RFC822.TEXT", Kind::Rfc822Text},
}};

struct Macro {
    std::string_view name;
    std::vector<Kind> kinds;
};

// Macros count only as the sole attribute: "(ALL)" in parentheses goes to addItem, which does not
// know the name and refuses it. The table is built on the first call and lives until the program
// ends.
const std::array<Macro, 3>& macros()
{
    static const std::array<Macro, 3> table = {{
        {"ALL", {Kind::Flags, Kind::InternalDate, Kind::Rfc822Size, Kind::Envelope}},
        {"FAST", {Kind::Flags, Kind::InternalDate, Kind::Rfc822Size}},
        {"FULL", {Kind::Flags, Kind::InternalDate, Kind::Rfc822Size, Kind::Envelope, Kind::Body}},
    }};
    return table;
}

struct NamedText {
    std::string_view name;
    SectionSpec::Text text;
};

// Serves both directions, parseSectionSpec by name and SectionSpec::toString by value, so what is
// parsed is written back with the same name.
constexpr std::array<NamedText, 5> kTexts = {{
    {"HEADER", SectionSpec::Text::Header},
    {"HEADER.FIELDS", SectionSpec::Text::HeaderFields},
    {"HEADER.FIELDS.NOT", SectionSpec::Text::HeaderFieldsNot},
    {"TEXT", SectionSpec::Text::Text},
    {"MIME", SectionSpec::Text::Mime},
}};

// Changes ASCII letters only and ignores the locale, as protocol keywords need.
std::string upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    return out;
}

// Accepts digits only, up to max. Twenty digits are enough for the largest 64-bit value,
// 18446744073709551615.
std::optional<std::uint64_t> number(const Argument& a, std::uint64_t max)
{
    if (a.kind != ArgumentKind::Atom || a.text.empty() || a.text.size() > 20)
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : a.text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        std::uint64_t next = value * 10 + static_cast<unsigned>(c - '0');
        // Dividing back shows a wrap: at the last digit of twenty nines, next is
        // 7766279631452241919, and a tenth of that is not the 9999999999999999999 held before.
        if (next / 10 != value)
            return std::nullopt;
        value = next;
    }
    if (value > max)
        return std::nullopt;
    return value;
}

const char* addItem(const Argument& a, FetchRequest& request)
{
    if (a.kind == ArgumentKind::Section) {
        std::string name = upper(a.text);
        if (name != "BODY" && name != "BODY.PEEK")
            return kFetchBadItem;
        auto section = parseSectionSpec(a.items);
        if (!section)
            return kFetchBadSection;
        FetchBodyItem item;
        item.section = std::move(*section);
        item.peek = name == "BODY.PEEK";
        item.hasPartial = a.hasPartial;
        item.partialOffset = a.partialOffset;
        item.partialLength = a.partialLength;
        // The index is the size before the push below, so this line must come first.
        request.items.push_back({Kind::BodySection, request.sections.size()});
        request.sections.push_back(std::move(item));
        return nullptr;
    }
    if (a.kind != ArgumentKind::Atom)
        return kFetchBadItem;
    std::string name = a.upperAtom();
    for (const NamedItem& item : kItems) {
        if (item.name == name) {
            request.items.push_back({item.kind, 0});
            return nullptr;
        }
    }
    return kFetchBadItem;
}

// Takes the modifiers in either order. A repeated one, or CHANGEDSINCE without a value after it,
// falls through to the last branch and is refused.
const char* parseModifiers(const Argument& list, bool uidFetch, FetchRequest& request)
{
    if (list.kind != ArgumentKind::List || list.items.empty())
        return kFetchBadModifier;
    for (std::size_t i = 0; i < list.items.size(); ++i) {
        std::string name = list.items[i].upperAtom();
        if (name == "CHANGEDSINCE" && i + 1 < list.items.size() && !request.changedSince) {
            // Steps over the value as well, so the loop goes on at the next modifier name. The
            // limit keeps the number within a signed 64-bit integer.
            request.changedSince = number(list.items[++i], INT64_MAX);
            if (!request.changedSince)
                return kFetchBadModifier;
        } else if (name == "VANISHED" && !request.vanished) {
            request.vanished = true;
        } else {
            return kFetchBadModifier;
        }
    }
    // Tested after the loop because VANISHED may stand before the CHANGEDSINCE it depends on.
    if (request.vanished && (!uidFetch || !request.changedSince))
        return kFetchVanishedAlone;
    return nullptr;
}

} // namespace

// Returns nothing for a malformed section. No tokens at all, as in BODY[], give the spec as
// constructed.
std::optional<SectionSpec> parseSectionSpec(const std::vector<Argument>& tokens)
{
    SectionSpec spec;
    if (tokens.empty())
        return spec;
    if (tokens.front().kind != ArgumentKind::Atom)
        return std::nullopt;
    std::string_view rest = tokens.front().text;
    // Takes the leading part numbers one by one: "1.2.HEADER" gives parts 1 and 2 and leaves
    // "HEADER" for the name lookup below.
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
        std::size_t dot = rest.find('.');
        Argument piece{ArgumentKind::Atom, std::string(rest.substr(0, dot)), {}};
        auto n = number(piece, UINT32_MAX);
        // Part numbers start at 1 and have no leading zeros, so "0" and "01" both fail. Something
        // like "1a" already failed in number().
        if (!n || *n == 0 || piece.text.front() == '0')
            return std::nullopt;
        spec.part.push_back(static_cast<std::uint32_t>(*n));
        if (dot == std::string_view::npos) {
            rest = {};
            break;
        }
        rest.remove_prefix(dot + 1);
        // A dot must be followed by something, so "1." is refused.
        if (rest.empty())
            return std::nullopt;
    }
    if (!rest.empty()) {
        std::string name = upper(rest);
        auto found = std::find_if(kTexts.begin(), kTexts.end(), [&](const NamedText& t) { return t.name == name; });
        if (found == kTexts.end())
            return std::nullopt;
        spec.text = found->text;
        // MIME asks for the headers of a body part, so it needs a part number before it.
        if (spec.text == SectionSpec::Text::Mime && spec.part.empty())
            return std::nullopt;
    }
    bool wantsFields = spec.text == SectionSpec::Text::HeaderFields || spec.text == SectionSpec::Text::HeaderFieldsNot;
    // Anything but the two field forms must be the single token; a field list after "TEXT" is an
    // error.
    if (!wantsFields)
        return tokens.size() == 1 ? std::optional<SectionSpec>(std::move(spec)) : std::nullopt;
    if (tokens.size() != 2 || tokens[1].kind != ArgumentKind::List || tokens[1].items.empty())
        return std::nullopt;
    for (const Argument& field : tokens[1].items) {
        if (!field.isAString() || field.text.empty())
            return std::nullopt;
        spec.fields.push_back(field.text);
    }
    return spec;
}

// Rebuilds the section for the response, for example "1.2.HEADER.FIELDS (SUBJECT DATE)". Field
// names are uppercased here, while the parsed spec keeps them as the client wrote them.
std::string SectionSpec::toString() const
{
    std::string out;
    for (std::uint32_t n : part) {
        if (!out.empty())
            out += '.';
        out += std::to_string(n);
    }
    if (text == Text::Full)
        return out;
    if (!out.empty())
        out += '.';
    for (const NamedText& t : kTexts)
        if (t.text == text)
            out += t.name;
    if (!fields.empty()) {
        out += " (";
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i)
                out += ' ';
            appendAString(out, upper(fields[i]));
        }
        out += ')';
    }
    return out;
}

// Gives the offset but not the length: a request for 100 bytes from 0 of BODY[TEXT] is answered as
// "BODY[TEXT]<0>". PEEK is not part of the name either.
std::string FetchBodyItem::responseName() const
{
    std::string out = "BODY[" + section.toString() + "]";
    if (hasPartial)
        out += "<" + std::to_string(partialOffset) + ">";
    return out;
}

bool FetchRequest::wants(FetchItem::Kind kind) const
{
    return std::any_of(items.begin(), items.end(), [kind](const FetchItem& i) { return i.kind == kind; });
}

// Fetching the header through RFC822.HEADER, or a section through BODY.PEEK, leaves the flag
// alone.
bool FetchRequest::setsSeen() const
{
    for (const FetchItem& item : items) {
        if (item.kind == Kind::Rfc822 || item.kind == Kind::Rfc822Text)
            return true;
        if (item.kind == Kind::BodySection && !sections[item.section].peek)
            return true;
    }
    return false;
}

// Any section counts, even one that asks for headers alone.
bool FetchRequest::needsBytes() const
{
    return wants(Kind::Rfc822) || wants(Kind::Rfc822Header) || wants(Kind::Rfc822Text) || !sections.empty();
}

// The result holds either a request or an error, never both. A request partly filled when an error
// turns up is dropped.
FetchParse parseFetchItems(const Argument& attributes, const Argument* modifiers, bool uidFetch)
{
    FetchRequest request;
    const char* error = nullptr;
    if (attributes.kind == ArgumentKind::Atom) {
        std::string name = attributes.upperAtom();
        for (const Macro& macro : macros())
            if (macro.name == name)
                for (Kind kind : macro.kinds)
                    request.items.push_back({kind, 0});
        // No items means that no macro matched, so the atom is tried as a single attribute.
        if (request.items.empty())
            error = addItem(attributes, request);
    } else if (attributes.kind == ArgumentKind::List) {
        if (attributes.items.empty())
            error = kFetchBadItem;
        for (const Argument& a : attributes.items)
            if (!error)
                error = addItem(a, request);
    } else {
        // Reached for a lone section such as BODY[TEXT] without parentheses; addItem refuses the
        // other kinds.
        error = addItem(attributes, request);
    }
    if (!error && modifiers)
        error = parseModifiers(*modifiers, uidFetch, request);
    // UID FETCH answers with the UID whether asked or not; CHANGEDSINCE with MODSEQ.
    if (!error && uidFetch && !request.wants(Kind::Uid))
        request.items.insert(request.items.begin(), {Kind::Uid, 0});
    // With UID put in front and MODSEQ at the end, a UID FETCH of (FLAGS) with CHANGEDSINCE
    // becomes UID, FLAGS, MODSEQ. Section indexes point into sections, so shifting items does not
    // disturb them.
    if (!error && request.changedSince && !request.wants(Kind::ModSeq))
        request.items.push_back({Kind::ModSeq, 0});
    if (error)
        return {std::nullopt, error};
    return {std::move(request), nullptr};
}

} // namespace postbox::imap
