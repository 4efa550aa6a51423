// The collected-ids file: what counts as collected after a crash at any point
// of its appends, and its compaction.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/provider/collected_ids.h"
#include "support/temp_folder.h"

namespace postbox {
namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

CollectedIds::Stored stored(const std::string& file, std::vector<std::string> postboxes = {"FRED"})
{
    CollectedIds::Stored s;
    s.mailFile = file;
    s.postboxes = std::move(postboxes);
    s.start = 10;
    s.length = 100;
    s.hash = 0xABCDEF;
    return s;
}

class CollectedIdsTest : public ::testing::Test {
protected:
    testing::TempFolder folder;
    std::string path = folder.file(kCollectedIdsFile);
    // What the owner's check sees of stored records, and what it answers.
    std::vector<CollectedIds::Stored> checked;
    bool answer = false;

    std::unique_ptr<CollectedIds> open(const std::string& scope = "imap://office@host/INBOX")
    {
        checked.clear();
        return std::make_unique<CollectedIds>(path, scope, [this](const CollectedIds::Stored& s) {
            checked.push_back(s);
            return answer;
        });
    }
};

TEST_F(CollectedIdsTest, AStoredRecordCountsOnlyWhenTheCheckFindsItAndIsThenConfirmed)
{
    {
        auto ids = open();
        ids->recordStored("7.1", stored("/m/1.pof", {"FRED", "MARIA"}));
        ids->recordStored("7.2", stored("/m/2.pof"));
        EXPECT_FALSE(ids->contains("7.1"));  // not confirmed: a crash may come before the links
        EXPECT_EQ(ids->syncAll(), 0);
    }
    answer = false;
    EXPECT_FALSE(open()->contains("7.1"));
    ASSERT_EQ(checked.size(), 2u);
    EXPECT_EQ(checked[0].mailFile, "/m/1.pof");
    EXPECT_EQ(checked[0].postboxes, (std::vector<std::string>{"FRED", "MARIA"}));
    EXPECT_EQ(checked[0].start, 10u);
    EXPECT_EQ(checked[0].length, 100u);
    EXPECT_EQ(checked[0].hash, 0xABCDEFu);

    answer = true;
    EXPECT_TRUE(open()->contains("7.1"));
    // Once found, the record is confirmed: it counts whatever the check says later.
    answer = false;
    auto ids = open();
    EXPECT_TRUE(ids->contains("7.1"));
    EXPECT_TRUE(ids->contains("7.2"));
    EXPECT_TRUE(checked.empty());
}

TEST_F(CollectedIdsTest, AConfirmedIdCountsWithoutACheckAndScopesStayApart)
{
    {
        auto ids = open();
        ids->recordStored("abc", stored("/m/1.pof"));
        ids->recordConfirmed("abc");
        EXPECT_TRUE(ids->contains("abc"));
        ids->syncAll();
    }
    EXPECT_TRUE(open()->contains("abc"));
    EXPECT_TRUE(checked.empty());
    EXPECT_FALSE(open("pop3://office@host/INBOX")->contains("abc"));
}

TEST_F(CollectedIdsTest, ATornOrDamagedLineIsIgnoredAndTheNextRecordStartsALineOfItsOwn)
{
    {
        auto ids = open();
        ids->recordConfirmed("one");
        ids->recordConfirmed("two");
        ids->syncAll();
    }
    std::string text = slurp(path);
    const std::size_t second = text.find('\n') + 1;
    std::string damaged = text.substr(0, second);
    std::string two = text.substr(second);
    two[3] ^= 1;                               // a changed byte fails the check
    damaged += two;
    damaged += text.substr(second, 12);        // a torn append: no line end
    damaged += std::string(7, '\0');           // and the zeros a crash can leave
    std::ofstream(path, std::ios::binary | std::ios::trunc) << damaged;

    {
        auto ids = open();
        EXPECT_TRUE(ids->contains("one"));
        EXPECT_FALSE(ids->contains("two"));
        ids->recordConfirmed("three");
        ids->syncAll();
    }
    auto ids = open();
    EXPECT_TRUE(ids->contains("one"));
    EXPECT_TRUE(ids->contains("three"));
}

TEST_F(CollectedIdsTest, CompactionKeepsTheIdsTheProviderStillHoldsAndOtherScopes)
{
    {
        auto other = open("pop3://office@host/INBOX");
        other->recordConfirmed("theirs");
        other->syncAll();
    }
    auto ids = open();
    for (int i = 0; i < 3000; ++i)
        ids->recordConfirmed(std::to_string(i));
    ids->syncAll();
    const auto before = slurp(path).size();
    ids->compact([](const std::string& id) { return id == "5" || id == "2999"; });
    EXPECT_LT(slurp(path).size(), before / 100);
    EXPECT_TRUE(ids->contains("5"));
    EXPECT_FALSE(ids->contains("6"));
    ids->recordConfirmed("new");
    ids->syncAll();
    auto again = open();
    EXPECT_TRUE(again->contains("5"));
    EXPECT_TRUE(again->contains("2999"));
    EXPECT_TRUE(again->contains("new"));
    EXPECT_FALSE(again->contains("6"));
    EXPECT_TRUE(open("pop3://office@host/INBOX")->contains("theirs"));
}

}  // namespace
}  // namespace postbox
