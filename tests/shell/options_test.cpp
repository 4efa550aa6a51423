// The gateway's command line, and the IMAP ports an option, the store or the default gives.

#include <gtest/gtest.h>

#include <vector>

#include "shell/options.h"

using namespace postbox;

namespace {

std::optional<CommandLine> parse(std::vector<std::string> words, std::string& error)
{
    words.insert(words.begin(), "postbox");
    std::vector<char*> argv;
    for (auto& word : words)
        argv.push_back(word.data());
    return parseCommandLine(static_cast<int>(argv.size()), argv.data(), error);
}

}  // namespace

TEST(Options, AnImapPortGivenWinsThenTheStoredOneThenTheDefault)
{
    struct Row {
        std::vector<std::string> words;
        StoredPorts stored;
        std::uint16_t imap;
        std::uint16_t imaps;
    };
    const Row rows[] = {
        {{}, {}, 143, 0},
        {{}, {1143, 1993, {}}, 1143, 1993},
        {{}, {0, std::nullopt, {}}, 0, 0},
        {{"--imap-port", "2143"}, {1143, 1993, {}}, 2143, 1993},
        // An option that names the default still wins over the store.
        {{"--imap-port", "143", "--imaps-port", "0"}, {1143, 1993, {}}, 143, 0},
        {{"--imaps-port", "993"}, {std::nullopt, 1993, {}}, 143, 993},
    };
    for (const Row& row : rows) {
        std::string error;
        auto commandLine = parse(row.words, error);
        ASSERT_TRUE(commandLine) << error;
        ServiceOptions service = commandLine->service;
        EXPECT_TRUE(applyStoredPorts(*commandLine, row.stored, service).empty());
        EXPECT_EQ(service.imapPort, row.imap) << ::testing::PrintToString(row.words);
        EXPECT_EQ(service.imapsPort, row.imaps) << ::testing::PrintToString(row.words);
    }

    // A stored value that could not be used is told, and the default stays.
    std::string error;
    auto commandLine = parse({}, error);
    ASSERT_TRUE(commandLine);
    ServiceOptions service = commandLine->service;
    EXPECT_EQ(applyStoredPorts(*commandLine, {std::nullopt, std::nullopt, {"bad"}}, service),
              std::vector<std::string>{"bad"});
    EXPECT_EQ(service.imapPort, 143);
}
