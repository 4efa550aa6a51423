// The collected-ids file: what counts as collected after a crash at any point
// of its appends, and its compaction.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unordered_set>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/provider/collected_ids.h"
#include "store/index_log.h"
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
    CollectedIds::Outcome answer = CollectedIds::Outcome::TakenBack;

    CollectedIds::StoredCheck check()
    {
        return [this](const CollectedIds::Stored& s) {
            checked.push_back(s);
            return answer;
        };
    }
    std::unique_ptr<CollectedIds> open(const std::string& scope = "imap://office@host/INBOX")
    {
        checked.clear();
        return std::make_unique<CollectedIds>(path, scope, check());
    }
    // A scope holding ids "0".."count-1", collected with size 100.
    std::unique_ptr<CollectedIds> filled(int count)
    {
        auto ids = open();
        for (int i = 0; i < count; ++i) {
            auto s = stored("/m/" + std::to_string(i));
            s.size = 100;
            ids->recordStored(std::to_string(i), s);
            ids->recordConfirmed(std::to_string(i));
        }
        EXPECT_EQ(ids->syncAll(), 0);
        return ids;
    }
};

std::unordered_set<std::string> range(int from, int to)
{
    std::unordered_set<std::string> ids;
    for (int i = from; i < to; ++i)
        ids.insert(std::to_string(i));
    return ids;
}

TEST_F(CollectedIdsTest, AStoredRecordIsSettledOnceByTheCheckAndItsOutcomeStays)
{
    {
        auto ids = open();
        auto first = stored("/m/1.pof", {"FRED", "MARIA"});
        first.size = 4321;
        ids->recordStored("7.1", first);
        ids->recordStored("7.2", stored("/m/2.pof"));
        ids->recordLinked("7.1");  // every link of 7.1 made; 7.2 not linked yet
        EXPECT_FALSE(ids->contains("7.1"));  // not confirmed: a crash may come before the links
        EXPECT_EQ(ids->syncAll(), 0);
    }
    answer = CollectedIds::Outcome::Completing;
    EXPECT_TRUE(open()->contains("7.1"));
    ASSERT_EQ(checked.size(), 2u);
    std::sort(checked.begin(), checked.end(), [](auto& a, auto& b) { return a.mailFile < b.mailFile; });
    EXPECT_EQ(checked[0].mailFile, "/m/1.pof");
    EXPECT_EQ(checked[0].postboxes, (std::vector<std::string>{"FRED", "MARIA"}));
    EXPECT_EQ(checked[0].start, 10u);
    EXPECT_EQ(checked[0].length, 100u);
    EXPECT_EQ(checked[0].hash, 0xABCDEFu);
    EXPECT_EQ(checked[0].size, 4321u);
    EXPECT_TRUE(checked[0].fileFirst);
    EXPECT_TRUE(checked[0].linked);
    EXPECT_FALSE(checked[1].linked);

    // Still to be linked into some postboxes: collected, and asked again next time.
    answer = CollectedIds::Outcome::Completing;
    {
        auto ids = open();
        EXPECT_TRUE(ids->contains("7.1"));
        EXPECT_TRUE(ids->holds("7.1", 4321));
        EXPECT_EQ(checked.size(), 2u);
    }
    answer = CollectedIds::Outcome::TakenBack;
    EXPECT_FALSE(open()->contains("7.1"));
    EXPECT_EQ(checked.size(), 2u);

    // Taken back: never asked again, and a new stored record starts afresh.
    answer = CollectedIds::Outcome::Collected;
    {
        auto ids = open();
        EXPECT_TRUE(checked.empty());
        EXPECT_FALSE(ids->contains("7.1"));
        ids->recordStored("7.1", stored("/m/3.pof"));
        ids->syncAll();
    }
    EXPECT_TRUE(open()->contains("7.1"));
    ASSERT_EQ(checked.size(), 1u);
    EXPECT_FALSE(checked[0].linked);  // the linked record was of the stored record before
    answer = CollectedIds::Outcome::TakenBack;
    EXPECT_TRUE(open()->contains("7.1"));
    EXPECT_TRUE(checked.empty());
}

TEST_F(CollectedIdsTest, SettlingAtStartDecidesEveryScopeAndAnOldRecordIsNotTakenForOneWrittenAfterItsFile)
{
    {
        auto imap = open();
        imap->recordStored("1.1", stored("/m/1"));
        imap->syncAll();
        auto pop = open("pop3://office@host/INBOX");
        pop->recordStored("u1", stored("/m/2"));
        pop->syncAll();
    }
    // A stored record as older gateways wrote it: no size, its file not known to be on disk first.
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        const std::string body = "S\tpop3://office@host/INBOX\told\t/m/9\tFRED\ta/64/abcdef\t";
        ContentHash hash;
        hash.add(body.data(), body.size());
        char check[17];
        std::snprintf(check, sizeof check, "%016llx", static_cast<unsigned long long>(hash.value()));
        out << body << check << "\n";
    }
    answer = CollectedIds::Outcome::Collected;
    CollectedIds::settleAll(path, check());
    ASSERT_EQ(checked.size(), 3u);
    for (const auto& s : checked)
        EXPECT_EQ(s.fileFirst, s.mailFile != "/m/9") << s.mailFile;
    answer = CollectedIds::Outcome::TakenBack;
    EXPECT_TRUE(open()->contains("1.1"));
    auto pop = open("pop3://office@host/INBOX");
    EXPECT_TRUE(pop->contains("u1"));
    EXPECT_TRUE(pop->contains("old"));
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

TEST_F(CollectedIdsTest, IdsAreKeptExactlyWhateverBytesTheyHold)
{
    const std::vector<std::string> kIds = {"a\tb", "a?b", "a b", "a\nb", "a%09b", " a%09b", "a\x7f" "b",
                                           std::string("a\0b", 3), "\xc3\xa9t\xc3\xa9", "%", " "};
    {
        auto ids = open();
        for (const auto& id : kIds)
            if (id != "a?b")
                ids->recordConfirmed(id);
        ids->syncAll();
    }
    auto ids = open();
    for (const auto& id : kIds)
        EXPECT_EQ(ids->contains(id), id != "a?b") << id;
    EXPECT_EQ(ids->size(), kIds.size() - 1);
}

TEST_F(CollectedIdsTest, AnIdRemovedAtTheProviderIsForgottenAndAnotherSizeIsNotTheMessageStored)
{
    {
        auto ids = open("pop3://office@host/INBOX");
        auto s = stored("/m/1");
        s.size = 500;
        ids->recordStored("u1", s);
        ids->recordConfirmed("u1");
        ids->recordConfirmed("u2");  // recorded without a size
        EXPECT_TRUE(ids->holds("u1", 500));
        EXPECT_FALSE(ids->holds("u1", 501));
        EXPECT_TRUE(ids->holds("u2", 77));
        ids->syncAll();
    }
    {
        auto ids = open("pop3://office@host/INBOX");
        EXPECT_TRUE(ids->holds("u1", 500));
        EXPECT_FALSE(ids->holds("u1", 501));
        ids->recordRemoved({"u1"});
        EXPECT_FALSE(ids->contains("u1"));
        ids->syncAll();
    }
    auto ids = open("pop3://office@host/INBOX");
    EXPECT_FALSE(ids->contains("u1"));
    EXPECT_TRUE(ids->contains("u2"));
    // The content of what was collected stays known while its file may be listed.
    EXPECT_EQ(ids->sameContent(100, 0xABCDEF).size(), 1u);
    // Records of removed ids do not pile up: the next listing's rewrite drops them.
    for (int i = 0; i < 1100; ++i) {
        ids->recordStored("r" + std::to_string(i), stored("/m/r"));
        ids->recordConfirmed("r" + std::to_string(i));
        ids->recordRemoved({"r" + std::to_string(i)});
    }
    ids->syncAll();
    const auto before = slurp(path).size();
    ids->noteListing({}, false);
    EXPECT_LT(slurp(path).size(), before / 100);
    EXPECT_TRUE(open("pop3://office@host/INBOX")->contains("u2"));
}

TEST_F(CollectedIdsTest, AJunkRecordKeepsItsFolderMarks)
{
    auto junk = stored("/m/5.pof", {"FRED", "ANYONE"});
    junk.junk = true;
    junk.marks = {"17.4.9", "23.1.1"};
    junk.size = 77;
    {
        auto ids = open();
        ids->recordStored("3.1", junk);
        ids->recordStored("3.2", junk);
        ids->recordConfirmed("3.2");
        EXPECT_EQ(ids->syncAll(), 0);
    }
    answer = CollectedIds::Outcome::Collected;
    auto ids = open();
    ASSERT_EQ(checked.size(), 1u);  // the unconfirmed one alone
    EXPECT_TRUE(checked[0].junk);
    EXPECT_EQ(checked[0].postboxes, (std::vector<std::string>{"FRED", "ANYONE"}));
    EXPECT_EQ(checked[0].marks, (std::vector<std::string>{"17.4.9", "23.1.1"}));
    EXPECT_EQ(checked[0].size, 77u);
    EXPECT_TRUE(ids->holds("3.1", 77));
    EXPECT_TRUE(ids->holds("3.2", 77));
    // Its content is known, with where it went: a second copy is found there.
    const auto same = ids->sameContent(100, 0xABCDEF);
    ASSERT_EQ(same.size(), 2u);
    EXPECT_TRUE(same[0].junk);
    EXPECT_EQ(same[0].marks, junk.marks);
    EXPECT_FALSE(stored("/m/6.pof").junk);
}

TEST_F(CollectedIdsTest, TheSameContentIsFoundInEveryScopeOfTheAccountOnly)
{
    {
        auto imap = open("imap://office@127.0.0.1/INBOX");
        imap->recordStored("9.1", stored("/m/1"));
        imap->recordConfirmed("9.1");
        imap->recordStored("9.2", stored("/m/2"));  // never confirmed: taken back below
        imap->syncAll();
        auto other = open("imap://someone@127.0.0.1/INBOX");
        other->recordStored("9.1", stored("/m/3"));
        other->recordConfirmed("9.1");
        other->syncAll();
    }
    auto pop = open("pop3://office@localhost/INBOX");
    const auto found = pop->sameContent(100, 0xABCDEF);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].mailFile, "/m/1");
    EXPECT_TRUE(pop->sameContent(100, 0xABCDEE).empty());
    EXPECT_TRUE(pop->sameContent(101, 0xABCDEF).empty());
    // A message confirmed in this process is found at once.
    auto s = stored("/m/4");
    s.hash = 5;
    pop->recordStored("u7", s);
    EXPECT_TRUE(pop->sameContent(100, 5).empty());
    pop->recordConfirmed("u7");
    EXPECT_EQ(pop->sameContent(100, 5).size(), 1u);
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

TEST_F(CollectedIdsTest, KeepModeForgetsNothingOnOneEmptyShortOrSingleListing)
{
    auto ids = filled(1100);
    const auto all = range(0, 1100);
    // The server's bad moments: an empty listing, one of ten, each again and again.
    for (int i = 0; i < 5; ++i)
        ids->noteListing({}, true);
    ids->noteListing(range(0, 10), true);
    ids->noteListing({}, true);
    ids->noteListing(range(0, 10), true);
    ids->noteListing(all, true);
    EXPECT_EQ(ids->size(), 1100u);
    EXPECT_EQ(open()->size(), 1100u);
    // Gone for real: missing from complete listings, not after one or two of them.
    const auto kept = range(0, 100);
    ids->noteListing(kept, true);
    ids->noteListing(kept, true);
    ids->noteListing(kept, true);
    EXPECT_EQ(ids->size(), 1100u);
    ids->noteListing(kept, true);  // the first of these was much shorter than the one before
    EXPECT_EQ(ids->size(), 100u);
    auto again = open();
    EXPECT_EQ(again->size(), 100u);
    EXPECT_TRUE(again->holds("99", 100));
    EXPECT_FALSE(again->contains("100"));
}

TEST_F(CollectedIdsTest, DeleteModeForgetsRemovedIdsAfterSeveralListingsAndKeepsOtherScopes)
{
    {
        auto other = open("pop3://office@host/INBOX");
        other->recordConfirmed("theirs");
        other->syncAll();
    }
    auto ids = filled(3000);
    const auto before = slurp(path).size();
    // Still on the provider (its removal was refused): "5" and "2999".
    const std::unordered_set<std::string> left = {"5", "2999"};
    for (int i = 0; i < 3; ++i)
        ids->noteListing(left, false);
    EXPECT_EQ(ids->size(), 3000u);
    ids->noteListing(left, false);
    EXPECT_LT(slurp(path).size(), before / 100);
    EXPECT_EQ(ids->size(), 2u);
    ids->recordConfirmed("new");
    ids->syncAll();
    auto again = open();
    EXPECT_TRUE(again->holds("5", 100));
    EXPECT_TRUE(again->contains("2999"));
    EXPECT_TRUE(again->contains("new"));
    EXPECT_FALSE(again->contains("6"));
    EXPECT_EQ(again->sameContent(100, 0xABCDEF).size(), 2u);
    EXPECT_TRUE(open("pop3://office@host/INBOX")->contains("theirs"));
}

}  // namespace
}  // namespace postbox
