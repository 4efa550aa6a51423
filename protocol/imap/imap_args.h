#pragma once
// Reads a parsed command's arguments in order, as its handler expects them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/imap/imap_parser.h"

namespace postbox {

class ImapArgs {
public:
    explicit ImapArgs(const std::vector<imap::Argument>& items) : items_(items) {}

    bool atEnd() const { return at_ >= items_.size(); }
    const imap::Argument* peek() const { return atEnd() ? nullptr : &items_[at_]; }
    // The next argument whatever it is.
    const imap::Argument* next() { return atEnd() ? nullptr : &items_[at_++]; }
    // An atom, quoted string or literal.
    std::optional<std::string> astring()
    {
        if (atEnd() || !items_[at_].isAString())
            return std::nullopt;
        return items_[at_++].text;
    }
    // An atom's text upper-cased.
    std::optional<std::string> atom()
    {
        if (atEnd() || items_[at_].kind != imap::ArgumentKind::Atom)
            return std::nullopt;
        return items_[at_++].upperAtom();
    }
    // A parenthesised list.
    const imap::Argument* list()
    {
        if (atEnd() || items_[at_].kind != imap::ArgumentKind::List)
            return nullptr;
        return &items_[at_++];
    }
    bool nextIsList() const { return !atEnd() && items_[at_].kind == imap::ArgumentKind::List; }
    std::optional<std::uint64_t> number()
    {
        if (atEnd() || items_[at_].kind != imap::ArgumentKind::Atom)
            return std::nullopt;
        const std::string& text = items_[at_].text;
        if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
            return std::nullopt;
        ++at_;
        return std::stoull(text);
    }
    // What is left, for the parsers of FETCH items and SEARCH programs.
    std::vector<imap::Argument> rest() const
    {
        return std::vector<imap::Argument>(items_.begin() + static_cast<std::ptrdiff_t>(std::min(at_, items_.size())),
                                           items_.end());
    }

private:
    const std::vector<imap::Argument>& items_;
    std::size_t at_ = 0;
};

}  // namespace postbox
