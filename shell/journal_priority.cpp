/*
 * Picks a syslog priority for a log line and puts it in front as "<N>". An explicit error or
 * warning level decides at once; otherwise the text is searched for known phrases. Whether a
 * prefix is wanted at all is settled per descriptor, by comparing it with the stream named in the
 * environment.
 */
#include "shell/journal_priority.h"

#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

namespace postbox {

namespace {

struct PriorityRule {
    std::string_view needle;  // found anywhere in the line
    int priority;
};

// Failures of the gateway itself first, then refusals and what a peer did wrong.
constexpr PriorityRule kRules[] = {
    {"Critical sockert error", kPriorityError},
    {"Failed to create sockets", kPriorityError},
    {"cannot listen", kPriorityError},
    {"cannot take connections", kPriorityError},
    {"Error accessing file", kPriorityError},
    {"Error creating data file", kPriorityError},
    {"An error occured", kPriorityError},
    {"Mail file missing", kPriorityError},
    {"could not be saved", kPriorityError},
    {"Mail refused", kPriorityWarning},
    {"Login failed", kPriorityWarning},
    {"Login refused", kPriorityWarning},
    {"Warning:", kPriorityWarning},
    {"TLS handshake failed", kPriorityWarning},
    {"TLS is off", kPriorityWarning},
    {"Administration while running is off", kPriorityWarning},
    {"timed out", kPriorityWarning},
    {"Command line too long", kPriorityWarning},
    {"Connection failed", kPriorityWarning},
    {"Mail files that no postbox lists", kPriorityWarning},
    {"Socket Error", kPriorityWarning},
};

}  // namespace

int journalPriority(std::string_view line, LogLevel level)
{
    if (level == LogLevel::Error)
        return kPriorityError;
    if (level == LogLevel::Warning)
        return kPriorityWarning;
    // The first match wins, so the order of kRules matters: "Warning: cannot listen" logged as
    // Info gets 3, because "cannot listen" stands before "Warning:". The search is case-sensitive.
    for (const auto& rule : kRules) {
        if (line.find(rule.needle) != std::string_view::npos)
            return rule.priority;
    }
    return kPriorityInfo;
}

std::string withJournalPriority(std::string_view line, LogLevel level)
{
    std::string out = "<" + std::to_string(journalPriority(line, level)) + ">";
    out += line;
    return out;
}

bool isJournalStream(int fd)
{
    const char* stream = std::getenv("JOURNAL_STREAM");
    if (stream == nullptr)
        return false;
    unsigned long long device = 0;
    unsigned long long inode = 0;
    // Both numbers must parse; a malformed variable means no journal, and lines go out without a
    // prefix.
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2)
        return false;
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return false;
    // Child processes inherit the variable even when their output goes elsewhere, so its presence
    // alone proves nothing.
    return info.st_dev == device && info.st_ino == inode;
}

}  // namespace postbox

namespace postbox {

bool stdoutIsJournal()
{
    return isJournalStream(STDOUT_FILENO);
}

std::string stderrPriorityPrefix()
{
    return isJournalStream(STDERR_FILENO) ? "<" + std::to_string(kPriorityError) + ">" : std::string();
}

}  // namespace postbox
