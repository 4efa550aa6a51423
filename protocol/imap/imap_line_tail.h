#pragma once
// The end of a command line the parser found bad and reads to its end: when
// it announces a non-synchronizing literal ("{12+}"), the client sends those
// bytes without waiting, and they must be skipped, not read as commands.

#include <cstdint>
#include <string>
#include <string_view>

namespace postbox::imap {

class LineTail {
public:
    // A byte of the line, its line end excluded.
    void add(char c);
    // At the line end: the size of the non-synchronizing literal the line
    // announced, if it did.
    bool announcesLiteral(std::uint64_t& size) const;
    void clear() { tail_.clear(); }

private:
    std::string tail_; // the last bytes only
};

} // namespace postbox::imap
