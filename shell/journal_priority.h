#pragma once
// Log lines for the systemd journal: a "<N>" syslog priority in front of each
// line when standard output is the journal's stream, so that errors and
// refusals stand out from the rest; the text itself stays as it is.

#include <string>
#include <string_view>

namespace postbox {

inline constexpr int kPriorityError = 3;
inline constexpr int kPriorityWarning = 4;
inline constexpr int kPriorityInfo = 6;

// The syslog priority of one log line.
int journalPriority(std::string_view line);

// The line with its "<N>" prefix.
std::string withJournalPriority(std::string_view line);

// Whether the descriptor is the stream JOURNAL_STREAM names (its device and
// inode), as when systemd started the gateway; not when it was redirected since.
bool isJournalStream(int fd);
bool stdoutIsJournal();

// The prefix for a message on standard error: an error, for the journal.
std::string stderrPriorityPrefix();

}  // namespace postbox
