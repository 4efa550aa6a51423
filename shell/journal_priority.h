#pragma once
// Log lines for the systemd journal: a "<N>" syslog priority in front of each
// line when standard output is the journal's stream, so that errors and
// refusals stand out from the rest; the text itself stays as it is.

#include <string>
#include <string_view>

#include "core/log_level.h"

namespace postbox {

inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;

// The syslog priority of one log line: that of the level its place of logging
// gave; a line logged as plain information gets the priority its kind of
// text has, for the places that give no level.
int journalPriority(std::string_view line, LogLevel level = LogLevel::Info);

// The line with its "<N>" prefix.
std::string withJournalPriority(std::string_view line, LogLevel level = LogLevel::Info);

// Whether the descriptor is the stream JOURNAL_STREAM names (its device and
// inode), as when systemd started the gateway; not when it was redirected since.
bool isJournalStream(int fd);
bool stdoutIsJournal();

// The prefix for a message on standard error: an error, for the journal.
std::string stderrPriorityPrefix();

}  // namespace postbox
