/*
 * Checks a command's flag arguments and gathers them as a set of names, matching backslash names
 * against a fixed table and testing keywords byte by byte; one unusable item rejects the whole
 * list.
 */
#include "protocol/imap/imap_flags.h"

#include "store/text.h"

namespace postbox {

namespace {

constexpr const char* kSystemFlags[] = {"\\Answered", "\\Flagged", "\\Deleted", "\\Seen", "\\Draft"};

}  // namespace

std::optional<std::set<std::string>> storableFlags(const std::vector<imap::Argument>& items)
{
    std::set<std::string> flags;
    for (const auto& item : items) {
        if (item.kind != imap::ArgumentKind::Atom || item.text.empty())
            return std::nullopt;
        if (item.text[0] == '\\') {
            // Inserts the table's spelling, not the client's, so "\SEEN" and "\seen" end up as one
            // entry, "\Seen".
            const char* known = nullptr;
            for (const char* flag : kSystemFlags)
                if (upperCase(item.text) == upperCase(flag))
                    known = flag;
            if (!known)
                return std::nullopt;
            flags.insert(known);
            continue;
        }
        for (unsigned char c : item.text)
            if (c <= 0x20 || c >= 0x7f || c == '(' || c == ')' || c == '{' || c == '%' || c == '*' || c == '"' ||
                c == '\\' || c == ']')
                return std::nullopt;
        flags.insert(item.text);
    }
    // An empty list gives an empty set, which callers must keep apart from nullopt.
    return flags;
}

}  // namespace postbox
