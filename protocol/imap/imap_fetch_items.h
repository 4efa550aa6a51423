#pragma once
// What a FETCH asks for: its attributes (macros expanded, sections parsed)
// in the order asked, and its modifiers (CHANGEDSINCE, VANISHED).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/imap/imap_parser.h"

namespace postbox::imap {

inline constexpr const char* kFetchBadItem = "Invalid fetch attribute";
inline constexpr const char* kFetchBadSection = "Invalid section";
inline constexpr const char* kFetchBadModifier = "Invalid fetch modifier";
inline constexpr const char* kFetchVanishedAlone = "VANISHED needs UID FETCH and CHANGEDSINCE";

// A body section: part numbers ("1.2"), then what of that part.
struct SectionSpec {
    enum class Text : std::uint8_t { Full, Header, HeaderFields, HeaderFieldsNot, Text, Mime };
    std::vector<std::uint32_t> part;
    Text text = Text::Full;
    std::vector<std::string> fields; // as the client wrote them

    // The section as a response names it: "1.2.HEADER.FIELDS (FROM TO)"
    // (field names upper-cased, as other servers answer).
    std::string toString() const;
};

struct FetchBodyItem {
    SectionSpec section;
    bool peek = false;
    bool hasPartial = false;
    std::uint32_t partialOffset = 0;
    std::uint32_t partialLength = 0;

    // "BODY[section]" with "<offset>" for a partial, as the response labels it.
    std::string responseName() const;
};

struct FetchItem {
    enum class Kind : std::uint8_t {
        Flags, Uid, InternalDate, Rfc822Size, Envelope, Body, BodyStructure, ModSeq,
        Rfc822, Rfc822Header, Rfc822Text, BodySection,
    };
    Kind kind;
    std::size_t section = 0; // for BodySection: index into FetchRequest::sections
};

struct FetchRequest {
    std::vector<FetchItem> items;
    std::vector<FetchBodyItem> sections;
    std::optional<std::uint64_t> changedSince;
    bool vanished = false;

    bool wants(FetchItem::Kind kind) const;
    // Whether answering sets \Seen: a body section without PEEK, RFC822, RFC822.TEXT.
    bool setsSeen() const;
    // Whether the message's bytes are needed (not only the cached structure).
    bool needsBytes() const;
};

struct FetchParse {
    std::optional<FetchRequest> request;
    const char* error = nullptr; // for BAD when request is empty
};

// Parses the attributes argument (an atom, a section or a list) and the
// optional modifier list that follows it. uidFetch: the command was UID FETCH.
FetchParse parseFetchItems(const Argument& attributes, const Argument* modifiers, bool uidFetch);

// Parses a section's tokens (what stood between the brackets).
std::optional<SectionSpec> parseSectionSpec(const std::vector<Argument>& tokens);

} // namespace postbox::imap
