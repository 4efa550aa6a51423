// The answers file of an unattended install.

#include <gtest/gtest.h>

#include "setup/unattended_answers.h"

using namespace postbox::setup;

TEST(UnattendedAnswers, NamesReplaceTheInitialValuesAsWritten)
{
    SetupSettings initial;
    initial.mailServer = "mail.provider.example";
    initial.postboxName = "my_name";
    initial.groupName = "Wendmoor Postbox";
    std::string error;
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
    EXPECT_EQ(answers->fields.password, "a=b c ");
    EXPECT_EQ(answers->fields.mailServer, "   ");
    EXPECT_EQ(answers->fields.groupName, "");
    EXPECT_EQ(answers->fields.installFolder, "/opt/post box");
    EXPECT_EQ(answers->fields.postboxName, "my_name");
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
