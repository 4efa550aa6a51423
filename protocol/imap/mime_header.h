#pragma once
// Reading a MIME header: its fields one by one (name, the field's bytes as
// they stand, the value unfolded) and the parameter syntax of Content-Type
// and Content-Disposition.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postbox::imap {

struct HeaderField {
    std::string_view name;  // before the colon, trailing blanks removed
    std::string_view bytes; // the whole field with its continuation lines and line end
    std::string_view rawValue; // after the colon, folded, without the last line end
};

// Where the header starting at start ends: just past the empty line that
// ends it, or end when it has none. Lines end with LF, CR LF or both.
std::size_t headerEnd(std::string_view message, std::size_t start, std::size_t end);

// The fields of a header, in order. A line without a colon that is not a
// continuation is skipped.
class HeaderReader {
public:
    explicit HeaderReader(std::string_view header) : rest_(header) {}
    bool next(HeaderField& field);

private:
    std::string_view rest_;
};

// The value with line ends of folding removed and blanks at both ends trimmed.
std::string unfold(std::string_view rawValue);

bool equalsNoCase(std::string_view a, std::string_view b);

struct MediaValue {
    std::string value;  // "text/plain" or "attachment"; for a type: type and subtype split
    std::string type, subtype;
    std::vector<std::pair<std::string, std::string>> params;
};

// "type/subtype; name=value; name=\"quoted\"" with comments skipped. A value
// without a slash leaves subtype empty.
MediaValue parseMediaValue(std::string_view value);

// The first word of a value, comments skipped: a Content-Transfer-Encoding.
std::string firstToken(std::string_view value);

} // namespace postbox::imap
