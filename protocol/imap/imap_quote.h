#pragma once
// Writing IMAP response data: strings as quoted strings where they may be
// and literals where they must be, nstrings (NIL), astrings (atoms where
// possible), and flag lists.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace postbox::imap {

// Longest text written as a quoted string; longer ones go as literals.
inline constexpr std::size_t kMaxQuoted = 1024;

// Whether text can be sent as a quoted string: 7-bit, no CR, LF or NUL, not too long.
bool quotable(std::string_view text);
// A quoted string with " and \ escaped, or a literal {n} CR LF bytes.
void appendString(std::string& out, std::string_view text);
// NIL for nothing, else a string.
void appendNString(std::string& out, const std::optional<std::string_view>& text);
// An atom where the text is one (and not NIL), else a string.
void appendAString(std::string& out, std::string_view text);
// "(\Seen $Junk)": the flags as they are, space-separated.
void appendFlagList(std::string& out, const std::vector<std::string>& flags);

std::string quotedString(std::string_view text);

// Whether text is a valid atom (non-empty, no atom-specials, 7-bit).
bool isAtom(std::string_view text);
// Whether text is a valid flag: an atom, or "\" and an atom.
bool isFlag(std::string_view text);

} // namespace postbox::imap
