#pragma once
// What a log line may hold: one line of printable text, whatever the client sent.

#include <cstddef>
#include <string>
#include <string_view>

namespace postbox {

// A text as one log line. Every control character (C0, DEL, and the C1 range
// whether as raw bytes or encoded as UTF-8, NEL among them), the line and
// paragraph separators U+2028 and U+2029, the bidirectional controls (U+061C,
// U+200E, U+200F, U+202A-U+202E, U+2066-U+2069), and every byte that is not
// part of well-formed UTF-8 is written as \xHH, one escape per byte.
std::string oneLogLine(std::string_view text);

// Longest part of a client's name or argument that a log line shows.
inline constexpr std::size_t kLoggedArgumentLimit = 256;

// A name or argument from a client as a log line shows it: its first 256
// bytes (never ending inside a UTF-8 character) and "..." when it is longer.
std::string loggedArgument(std::string_view argument);

}  // namespace postbox
