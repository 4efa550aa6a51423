#pragma once
// SEARCH: the program a client sends (every key of IMAP4rev1, CONDSTORE's
// MODSEQ, ESEARCH's RETURN options, CHARSET), evaluated message by message
// against what the server knows of each. Keys that need only flags, sizes,
// dates and numbers never touch the message; header keys of the envelope
// need its cached structure; HEADER, BODY and TEXT its bytes.

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/imap/imap_parser.h"
#include "protocol/imap/imap_search_text.h"
#include "protocol/imap/imap_sequence_set.h"
#include "protocol/imap/message_structure.h"

namespace postbox::imap {

class MessageStructure;

inline constexpr const char* kSearchBadKey = "Invalid search key";
inline constexpr const char* kSearchMissingArgument = "Missing search argument";
inline constexpr const char* kSearchBadDate = "Invalid search date";
inline constexpr const char* kSearchBadNumber = "Invalid search number";
inline constexpr const char* kSearchBadSet = "Invalid sequence set";
inline constexpr const char* kSearchBadReturn = "Invalid RETURN option";
inline constexpr const char* kSearchTooDeep = "Search program too deeply nested";
// Answered NO with this code and text for a charset other than UTF-8 and US-ASCII.
inline constexpr const char* kSearchBadCharset = "[BADCHARSET (UTF-8 US-ASCII)] Unsupported charset";

// What the server tells about one message while a program is evaluated.
class SearchContext {
public:
    virtual ~SearchContext() = default;
    virtual std::uint32_t sequence() const = 0;
    virtual std::uint32_t uid() const = 0;
    // A system flag ("\Seen", "\Recent" ...) or keyword, compared without case.
    virtual bool hasFlag(std::string_view flag) const = 0;
    virtual std::time_t internalDate() const = 0;
    virtual std::uint64_t size() const = 0; // RFC822.SIZE
    virtual std::uint64_t modSeq() const = 0;
    // Loaded only when a key needs it; null when it cannot be had.
    virtual const MessageStructure* structure() = 0;
    // The message as IMAP sends it; loaded only when a key needs it.
    virtual std::optional<std::string_view> message() = 0;
    struct Field {
        std::string_view text;
        bool folded = false; // text is the structure's searchText() of the field
    };
    // A field of the message's envelope: its searchText() where the
    // structure keeps one, else as it stands (unfolded, not decoded); none
    // when the message has no such field or no structure. Taken from
    // structure() unless a context can read it more cheaply.
    virtual std::optional<Field> envelopeField(Envelope::Field field);
};

struct SearchKey {
    enum class Kind : std::uint8_t {
        All, Flag, NoFlag, Before, On, Since, SentBefore, SentOn, SentSince, Larger, Smaller,
        Sequence, Uid, Header, Body, Text, From, To, Cc, Bcc, Subject, ModSeq, Not, Or, And,
    };
    Kind kind = Kind::All;
    std::string text;          // flag, header field name, or the string to find
    std::uint64_t number = 0;  // size, day, mod-sequence
    SequenceSet set;
    std::vector<SearchKey> children;
    TextMatcher matcher{""};  // for the keys that look for text
};

struct SearchReturn {
    bool min = false, max = false, all = false, count = false;
};

struct SearchProgram {
    SearchKey root;                    // an And of the keys given
    std::optional<SearchReturn> esearch; // RETURN given: answer with ESEARCH
    bool usesModSeq = false;           // the answer carries the highest MODSEQ
    bool readsMessages = false;        // a key needs the cached structure or the bytes
};

struct SearchParse {
    std::optional<SearchProgram> program;
    const char* error = nullptr; // BAD, or NO for kSearchBadCharset
};

// Parses the arguments after SEARCH (or UID SEARCH), which start at args[from].
SearchParse parseSearch(const std::vector<Argument>& args, std::size_t from = 0);

// Whether the message matches; maxSequence and maxUid stand for "*".
bool matches(const SearchProgram& program, SearchContext& message, std::uint32_t maxSequence, std::uint32_t maxUid);

// "* SEARCH 2 5 9" (with " (MODSEQ n)" when given), without the line end.
std::string searchResponse(const std::vector<std::uint32_t>& numbers, std::optional<std::uint64_t> highestModSeq);
// "* ESEARCH (TAG "a") UID MIN 2 MAX 9 COUNT 3 ALL 2,5,9", without the line end.
std::string esearchResponse(std::string_view tag, bool uid, const SearchReturn& options,
                            const std::vector<std::uint32_t>& numbers, std::optional<std::uint64_t> highestModSeq);

} // namespace postbox::imap
