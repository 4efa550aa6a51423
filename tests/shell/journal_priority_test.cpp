/*
 * Pins how a log line becomes a systemd journal priority, when standard output counts as the
 * journal, and how the status text words its counts. Priority comes from the text alone when no
 * level is passed, which the table covers, and from the level when one is; the prefixed form puts
 * the same number in angle brackets before the line. The JOURNAL_STREAM test changes the process
 * environment, so it sets or clears the variable before each check and clears it again at its end.
 */
#include "shell/journal_priority.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "shell/sd_notify.h"

namespace postbox {
namespace {

// One log line and the priority its text alone must give. The line doubles as the failure message,
// so a row needs no name of its own.
struct Case {
    const char* line;
    int priority;
};

// Lines as the servers write them, one of each kind.
const Case kCases[] = {
    {"Critical sockert error.  SMTP thread closing down.", kPriorityError},
    {"Failed to create sockets.  POP3 thread closing down.", kPriorityError},
    {"SMTP over TLS cannot listen on *:465: Address already in use", kPriorityError},
    {"POP3 server cannot take connections for now (Socket Error :24)", kPriorityError},
    {"Error accessing file /var/lib/wendmoor-postbox/fred.box", kPriorityError},
    {"Error creating data file.  Mail refused", kPriorityError},
    {"An error occured while receiving mail.  Mail refused", kPriorityError},
    {"Mail file missing: /var/lib/wendmoor-postbox/0000001A.pof", kPriorityError},
    {"Mail refused: Insufficient system storage", kPriorityWarning},
    // A refusal for a fault of the gateway's own is an error.
    {"Mail refused: the index file could not be saved for postbox FRED", kPriorityError},
    {"Login failed for fred from 192.0.2.7", kPriorityWarning},
    {"Login refused: postbox anyone has no password", kPriorityWarning},
    {"Warning: the mailbox folder /srv/mail can be written by other users", kPriorityWarning},
    {"TLS handshake failed: wrong version number", kPriorityWarning},
    {"POP3 over TLS is off: no certificate", kPriorityWarning},
    {"SMTP session timed out", kPriorityWarning},
    {"Administration while running is off: the control socket path /x is too long", kPriorityWarning},
    {"Administration: add-postbox fred", kPriorityInfo},
    {"Command line too long.  Connection closed", kPriorityWarning},
    {"Connection failed", kPriorityWarning},
    {"Mail files that no postbox lists: 3 files of 2048 bytes", kPriorityWarning},
    {"Connection made by SMTP Server", kPriorityInfo},
    {"Mail received from <a@example.com>", kPriorityInfo},
    {"Connection made by POP3 Mail Client", kPriorityInfo},
    {"Attempting to connect to mail server", kPriorityInfo},
    {"TLS certificate SHA-256 fingerprint: 8B:E8", kPriorityInfo},
    {"", kPriorityInfo},
};

TEST(JournalPriority, EachKindOfLineGetsItsPriority)
{
    // EXPECT rather than ASSERT lets the loop go on after a wrong row, so one run reports all the
    // rows that a change of wording breaks.
    for (const auto& c : kCases)
        EXPECT_EQ(journalPriority(c.line), c.priority) << c.line;
}

TEST(JournalPriority, PrefixLeavesTheTextAsItIs)
{
    // The doubled backslash makes this a literal backslash followed by x0D, not a carriage return:
    // text already escaped must be neither unescaped nor escaped a second time.
    EXPECT_EQ(withJournalPriority("Mail refused: x \\x0D"), "<4>Mail refused: x \\x0D");
    EXPECT_EQ(withJournalPriority("Connection made by SMTP Server"), "<6>Connection made by SMTP Server");
}

// The level its place of logging gives decides, whatever the text says.
TEST(JournalPriority, TheLevelGivenDecides)
{
    EXPECT_EQ(journalPriority("ETRN failed at 192.0.2.1:25: Connection refused", LogLevel::Warning), kPriorityWarning);
    // The table gives this same text kPriorityInfo, so an error here can come from nothing but the
    // level passed.
    EXPECT_EQ(journalPriority("Connection made by SMTP Server", LogLevel::Error), kPriorityError);
    EXPECT_EQ(withJournalPriority("Collecting failed at 192.0.2.1: closed", LogLevel::Warning),
              "<4>Collecting failed at 192.0.2.1: closed");
}

// JOURNAL_STREAM counts only while it names the stream standard output is.
TEST(JournalPriority, JournalStreamMustNameStandardOutput)
{
    struct stat info {};
    ASSERT_EQ(::fstat(STDOUT_FILENO, &info), 0);
    const std::string same = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino);
    // Same device, next inode: a comparison that looked at the device alone would wrongly accept
    // this one.
    const std::string other = std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino + 1);
    ::unsetenv("JOURNAL_STREAM");
    EXPECT_FALSE(stdoutIsJournal());
    ::setenv("JOURNAL_STREAM", other.c_str(), 1);
    EXPECT_FALSE(stdoutIsJournal());
    ::setenv("JOURNAL_STREAM", "garbage", 1);
    EXPECT_FALSE(stdoutIsJournal());
    ::setenv("JOURNAL_STREAM", same.c_str(), 1);
    EXPECT_TRUE(stdoutIsJournal());
    ::unsetenv("JOURNAL_STREAM");
}

TEST(ServiceStatus, CountsPostboxesAndMessages)
{
    // The two nouns are chosen apart from each other, and the singular belongs to a count of one:
    // zero takes the plural.
    EXPECT_EQ(postboxStatusText(12, 340), "12 postboxes, 340 messages");
    EXPECT_EQ(postboxStatusText(1, 1), "1 postbox, 1 message");
    EXPECT_EQ(postboxStatusText(1, 0), "1 postbox, 0 messages");
}

}  // namespace
}  // namespace postbox
