#include <gtest/gtest.h>

#include "store/postbox_name.h"

using namespace postbox;

TEST(PostboxName, AcceptableNamesCanBeStoreKeysAndFileNames)
{
    const std::pair<std::string, bool> rows[] = {
        {"", false},
        {std::string(127, 'a'), true},
        {std::string(128, 'a'), false},
        {"a/b", false},
        {"a\\b", false},
        {"tab\there", false},
        {std::string("nul\0", 4), false},
        {"del\x7F", false},
        {".", false},
        {"..", false},
        {"...", true},
        {".hidden", true},
        {"Bob", true},
        {"fred.smith", true},
        {"two words", true},
        {"caf\xE9", true},  // a single-byte code page character
    };
    for (const auto& [name, acceptable] : rows)
        EXPECT_EQ(isAcceptablePostboxName(name), acceptable) << '"' << name << '"';
}
