// The answers file of an unattended install.

#include <gtest/gtest.h>

#include "setup/unattended_answers.h"

using namespace postbox::setup;

// Checks how parseAnswers lays an answers file over the initial SetupSettings: a name in the text
// replaces its field, and one left out keeps the initial value. Success gives a result with the
// fields and the programs selection; a refusal gives a result that tests false and a message in
// error. The tests go from values taken literally to refused lines, repeated provider lines and
// the limits of the port numbers.
TEST(UnattendedAnswers, NamesReplaceTheInitialValuesAsWritten)
{
    SetupSettings initial;
    initial.mailServer = "mail.provider.example";
    initial.postboxName = "my_name";
    initial.groupName = "Wendmoor Postbox";
    std::string error;
    // One text mixes the line forms: a comment, CRLF and LF endings, a blank line, and a last line
    // with no ending.
    const auto answers = parseAnswers("# an office install\r\n"
                                      "accountName=bloggs\r\n"
                                      "\n"
                                      "password=a=b c \n"
                                      "mailServer=   \n"
                                      "groupName=\n"
                                      "programsSubFolder=/Office//Mail/\n"
                                      "installFolder=/opt/post box",
                                      initial, error);
    ASSERT_TRUE(answers) << error;
    EXPECT_EQ(answers->fields.accountName, "bloggs");
    // The line is split at its first equals sign only; the second one and the trailing space
    // belong to the password.
    EXPECT_EQ(answers->fields.password, "a=b c ");
    EXPECT_EQ(answers->fields.mailServer, "   ");
    // An empty value is still an answer, so it replaces the initial group name instead of leaving
    // it.
    EXPECT_EQ(answers->fields.groupName, "");
    EXPECT_EQ(answers->fields.installFolder, "/opt/post box");
    EXPECT_EQ(answers->fields.postboxName, "my_name");
    // Empty parts between and around the slashes are dropped, so "/Office//Mail/" gives two
    // folders.
    EXPECT_EQ(answers->programsSelection, (std::vector<std::string>{"Office", "Mail"}));
}

TEST(UnattendedAnswers, UnknownNamesAndLinesWithoutValueAreRefused)
{
    const std::pair<const char*, const char*> rows[] = {
        {"postboxName=fred\nmailserver=x\n", "line 2: unknown name 'mailserver'"},
        {"postboxName fred\n", "line 1: expected name=value"},
    };
    for (const auto& [bytes, message] : rows) {
        std::string error;
        EXPECT_FALSE(parseAnswers(bytes, SetupSettings{}, error));
        EXPECT_EQ(error, message);
    }
}

TEST(UnattendedAnswers, SeveralProviderMailboxes)
{
    SetupSettings initial;
    initial.postboxName = "office";
    std::string error;
    const auto answers = parseAnswers("mailServer=imaps://imap.provider.example\n"
                                      "accountName=info\n"
                                      "provider=imaps://imap.provider.example fred office\n"
                                      "provider=pop3s://pop.provider.example:1995?keep=yes maria\n",
                                      initial, error);
    ASSERT_TRUE(answers) << error;
    // Each provider line adds an entry, in the order of the text, where the main account stays in
    // its own fields.
    ASSERT_EQ(answers->fields.moreProviders.size(), 2u);
    EXPECT_EQ(answers->fields.moreProviders[0].url, "imaps://imap.provider.example");
    EXPECT_EQ(answers->fields.moreProviders[0].account, "fred");
    EXPECT_EQ(answers->fields.moreProviders[0].postbox, "office");
    EXPECT_EQ(answers->fields.moreProviders[1].account, "maria");
    // The third word is optional, and leaving it out gives an empty postbox.
    EXPECT_EQ(answers->fields.moreProviders[1].postbox, "");

    // Each message is only a part of the full error. The last row fails because the initial
    // postbox is "office"; the same word was accepted above for fred.
    const std::pair<const char*, const char*> rows[] = {
        {"provider=imaps://imap.provider.example\n", "line 1: provider takes URL ACCOUNT [POSTBOX]"},
        {"provider=imaps://imap.provider.example fred\x01\n", "line 1: provider takes URL ACCOUNT [POSTBOX]"},
        {"provider=etrn://mx.provider.example fred\n", "not an imaps://, imap://, pop3s:// or pop3:// URL"},
        {"provider=mx.provider.example fred\n", "not an imaps://, imap://, pop3s:// or pop3:// URL"},
        {"provider=imaps://a:b@imap.provider.example fred\n", "its password is given on its own"},
        {"provider=imaps://imap.provider.example fred maria\n", "the postbox maria is not the one setup makes (office)"},
    };
    for (const auto& [bytes, message] : rows) {
        EXPECT_FALSE(parseAnswers(bytes, initial, error)) << bytes;
        EXPECT_NE(error.find(message), std::string::npos) << bytes << ": " << error;
    }
}

TEST(UnattendedAnswers, ImapPortsAreNumbersFromZeroToTheLastPort)
{
    std::string error;
    const auto none = parseAnswers("postboxName=fred\n", SetupSettings{}, error);
    ASSERT_TRUE(none) << error;
    // A port that is not given stays unset, which differs from 0, a value that can be given.
    EXPECT_EQ(none->fields.imapPort, std::nullopt);
    EXPECT_EQ(none->fields.imapsPort, std::nullopt);

    const auto given = parseAnswers("imapPort=1143\nimapsPort=0\n", SetupSettings{}, error);
    ASSERT_TRUE(given) << error;
    EXPECT_EQ(given->fields.imapPort, 1143);
    EXPECT_EQ(given->fields.imapsPort, 0);
    // The carriage return is removed with the line ending, before the number is read; a space
    // after the digits, as below, is refused.
    const auto last = parseAnswers("imapsPort=65535\r\n", SetupSettings{}, error);
    ASSERT_TRUE(last) << error;
    EXPECT_EQ(last->fields.imapsPort, 65535);

    // Refused are no digits, one past the last port, a space on either side, a sign, hexadecimal,
    // and a number too large for 32 bits.
    for (const char* bytes : {"imapPort=\n", "imapPort=65536\n", "imapPort= 143\n", "imapPort=143 \n",
                              "imapPort=-1\n", "imapPort=0x8f\n", "imapsPort=99999999999\n"}) {
        EXPECT_FALSE(parseAnswers(bytes, SetupSettings{}, error)) << bytes;
        // The message is matched in two pieces, around the "s" that only imapsPort has, so the
        // same checks serve both names.
        EXPECT_NE(error.find("line 1: imap"), std::string::npos) << bytes << ": " << error;
        EXPECT_NE(error.find("Port takes a port number from 0 to 65535"), std::string::npos) << error;
    }
}
