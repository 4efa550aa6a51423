#pragma once
// The text SEARCH compares: header values with their encoded words decoded,
// bodies with their transfer encoding and charset undone, and a
// case-insensitive substring match on UTF-8.

#include <string>
#include <string_view>

namespace postbox::imap {

class MessageStructure;

// The needle folded once; haystacks folded as they come.
class TextMatcher {
public:
    explicit TextMatcher(std::string_view needle);
    bool found(std::string_view haystack) const;
    // found() for a haystack that foldCase() made already.
    bool foundFolded(std::string_view folded) const;

private:
    std::string needle_;
};

// A header value with RFC 2047 encoded words decoded to UTF-8.
std::string decodeHeaderValue(std::string_view value);
// Whether a header value may hold encoded words (decoding would change it).
bool hasEncodedWords(std::string_view value);
// The text with its case folded as the matcher folds it: UTF-8 through
// Unicode case folding, other bytes with ASCII letters made small.
std::string foldCase(std::string_view text);
// Whether every byte is ASCII.
bool isAscii(std::string_view text);

// Whether needle is in the message's header (any field, decoded) or in the
// text of its body parts (decoded); header: search the headers, body: the bodies.
bool messageContains(const MessageStructure& structure, std::string_view message, const TextMatcher& needle,
                     bool header, bool body);

} // namespace postbox::imap
