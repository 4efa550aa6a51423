#include <gtest/gtest.h>

#include <filesystem>

#include "store/index_file.h"
#include "store/index_log.h"
#include "store/index_log_damage.h"
#include "store/postbox.h"
#include "store_test_support.h"
#include "support/file_size_limit.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

class IndexLogTest : public ::testing::Test {
protected:
    std::unique_ptr<Postbox> loaded()
    {
        auto box = std::make_unique<Postbox>("box", "", "", "", folder.file("box.box"));
        EXPECT_TRUE(box->loadIndex());
        return box;
    }

    // One delivery: the entry goes in front and its record into the log, flushed.
    static void deliver(Postbox& box, const std::string& sender)
    {
        ASSERT_TRUE(box.addEntry(sender, "/m/" + sender + ".pof", 7));
        std::optional<IndexLogCommit> commit;
        ASSERT_TRUE(box.logNewEntries(1, commit));
        if (commit) {
            ASSERT_EQ(commit->log->flusher()->syncThrough(commit->ticket), 0);
        }
    }

    static std::vector<std::string> senders(const Postbox& box)
    {
        std::vector<std::string> out;
        for (const auto& e : box.entries())
            out.push_back(e.sender);
        return out;
    }

    std::string indexPath() const { return folder.file("box.box"); }
    std::string logPath() const { return folder.file("box.box.log"); }

    TempFolder folder;
};

}  // namespace

TEST_F(IndexLogTest, AppendsLeaveTheIndexAloneAndReloadInTheOrderDelivered)
{
    {
        auto box = loaded();
        deliver(*box, "old");
        ASSERT_TRUE(box->saveIndex());  // "old" now in the index, no log
        EXPECT_FALSE(exists(logPath()));
        const std::string index = readBytes(indexPath());
        for (const char* sender : {"a", "b", "c"})
            deliver(*box, sender);
        EXPECT_EQ(readBytes(indexPath()), index);
        EXPECT_TRUE(exists(logPath()));
        EXPECT_EQ(senders(*box), (std::vector<std::string>{"c", "b", "a", "old"}));
    }
    // A crash now: the index and its log give the list the gateway had.
    auto box = loaded();
    EXPECT_EQ(senders(*box), (std::vector<std::string>{"c", "b", "a", "old"}));
    EXPECT_TRUE(box->indexUsable());

    // A rewrite puts every entry into the index, in its own format, and the log goes.
    ASSERT_TRUE(box->saveIndex());
    EXPECT_FALSE(exists(logPath()));
    std::string expected;
    for (const auto& entry : box->entries())
        appendIndexRecord(expected, entry);
    appendIndexNumber(expected, kIndexEndMarker);
    EXPECT_EQ(readBytes(indexPath()), expected);
}

TEST_F(IndexLogTest, TornLastRecordIsIgnoredAndCutOffBeforeTheNextAppend)
{
    std::string whole;
    {
        auto box = loaded();
        deliver(*box, "first");
        deliver(*box, "second");
        whole = readBytes(logPath());
    }
    {
        auto box = loaded();
        ASSERT_EQ(senders(*box), (std::vector<std::string>{"second", "first"}));
    }
    MailEntry second{MailEntryState::Present, "second", "/m/second.pof", 7};
    std::string secondRecord;
    appendLogRecord(secondRecord, second);
    ASSERT_EQ(whole.substr(whole.size() - secondRecord.size()), secondRecord);
    const std::size_t start = whole.size() - secondRecord.size();

    // The last append cut anywhere, or its bytes changed: the first entry stays, alone.
    struct Tear {
        const char* what;
        std::string bytes;
    };
    std::vector<Tear> tears;
    for (std::size_t cut = start; cut < whole.size(); ++cut)
        tears.push_back({"cut", whole.substr(0, cut)});
    std::string flipped = whole;
    flipped[start + 6] ^= 0x20;  // a byte of the sender
    tears.push_back({"changed byte", flipped});
    tears.push_back({"zeros in place of the record", whole.substr(0, start) + std::string(secondRecord.size(), '\0')});
    tears.push_back({"zeros after the record", whole + std::string(64, '\0')});
    for (const auto& tear : tears) {
        SCOPED_TRACE(std::string(tear.what) + ", " + std::to_string(tear.bytes.size()) + " bytes");
        writeBytes(logPath(), tear.bytes);
        auto box = loaded();
        const bool secondWhole = tear.bytes.size() >= whole.size() && tear.bytes.compare(0, whole.size(), whole) == 0;
        EXPECT_EQ(senders(*box), secondWhole ? (std::vector<std::string>{"second", "first"})
                                             : (std::vector<std::string>{"first"}));
        EXPECT_TRUE(box->indexUsable());
        // The next delivery follows the last whole record and is read back.
        deliver(*box, "next");
        EXPECT_EQ(senders(*loaded()), secondWhole ? (std::vector<std::string>{"next", "second", "first"})
                                                  : (std::vector<std::string>{"next", "first"}));
    }
}

TEST_F(IndexLogTest, LogThatNamesOtherIndexContentIsNeverRead)
{
    std::string oldLog;
    {
        auto box = loaded();
        deliver(*box, "a");
        deliver(*box, "b");
        oldLog = readBytes(logPath());
        // A crash after the new index was put in place, before the log went.
        ASSERT_TRUE(box->saveIndex());
    }
    const std::string index = readBytes(indexPath());
    const std::string header = oldLog.substr(0, 28);
    struct Case {
        const char* what;
        std::string log;
    };
    std::string badCheck = header;
    badCheck[27] ^= 1;
    const std::vector<Case> cases = {
        {"left by the crash", oldLog},
        {"header alone", header},
        {"header with a bad check", badCheck},
        {"torn header", header.substr(0, 10)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeBytes(indexPath(), index);
        writeBytes(logPath(), c.log);
        auto box = loaded();
        EXPECT_EQ(senders(*box), (std::vector<std::string>{"a", "b"}));  // once each, reversed by the reload
        // The next delivery starts a log of its own; nothing of the stale one comes back.
        deliver(*box, "c");
        EXPECT_EQ(senders(*loaded()), (std::vector<std::string>{"c", "a", "b"}));
    }
}

TEST_F(IndexLogTest, StaleLogGoesBeforeARewriteCouldMakeItMatchAgain)
{
    std::string stale;
    {
        auto box = loaded();  // no index file: the log names the empty content
        deliver(*box, "a");
        stale = readBytes(logPath());
        ASSERT_TRUE(box->saveIndex());
    }
    writeBytes(logPath(), stale);  // left behind by a crash
    auto box = loaded();
    ASSERT_EQ(senders(*box), (std::vector<std::string>{"a"}));
    // Every entry goes; the index file is then removed by hand: the content the
    // stale log names is back, but the log must not be.
    box->entries().front().state = MailEntryState::Deleted;
    ASSERT_TRUE(box->saveIndex());
    std::filesystem::remove(indexPath());
    EXPECT_EQ(senders(*loaded()), std::vector<std::string>{});
}

TEST_F(IndexLogTest, LogIsFoldedIntoTheIndexOnceItPassesItsBound)
{
    auto box = loaded();
    constexpr int kDeliveries = 1001;  // one past the smallest bound
    for (int i = 0; i < kDeliveries; ++i)
        deliver(*box, std::to_string(i));
    EXPECT_FALSE(exists(logPath()));
    EXPECT_EQ(loaded()->entries().size(), std::size_t(kDeliveries));
    deliver(*box, "after");
    EXPECT_TRUE(exists(logPath()));
    EXPECT_EQ(loaded()->entries().size(), std::size_t(kDeliveries + 1));
}

TEST_F(IndexLogTest, NoAppendWhileAnotherOpenerHoldsTheIndexOrItIsUnusable)
{
    auto box = loaded();
    deliver(*box, "a");
    ASSERT_TRUE(box->saveIndex());
    const std::string index = readBytes(indexPath());
    std::optional<IndexLogCommit> commit;
    {
        HeldFile held(indexPath());
        ASSERT_TRUE(box->addEntry("b", "/m/b.pof", 1));
        EXPECT_FALSE(box->logNewEntries(1, commit));
        EXPECT_FALSE(exists(logPath()));
    }
    EXPECT_TRUE(box->logNewEntries(1, commit));

    writeBytes(indexPath(), index.substr(0, index.size() - 1));  // damaged
    auto damaged = loaded();
    ASSERT_FALSE(damaged->indexUsable());
    EXPECT_FALSE(damaged->logNewEntries(1, commit));
    EXPECT_FALSE(damaged->saveIndex());
}

// One message for two recipients of a postbox appends two records at once; a
// write that fails after the first must not leave it for the next load.
TEST_F(IndexLogTest, FailedAppendLeavesNoWholeRecordBehind)
{
    auto box = loaded();
    deliver(*box, "a");
    const auto afterFirst = std::filesystem::file_size(logPath());
    deliver(*box, "b");
    const auto size = std::filesystem::file_size(logPath());
    const auto record = size - afterFirst;
    ASSERT_TRUE(box->addEntry("x", "/m/x.pof", 7));
    ASSERT_TRUE(box->addEntry("y", "/m/y.pof", 7));
    {
        FileSizeLimit limit(size + record + record / 2);
        std::optional<IndexLogCommit> commit;
        EXPECT_THROW(box->logNewEntries(2, commit), FileError);
    }
    EXPECT_EQ(std::filesystem::file_size(logPath()), size);
    EXPECT_EQ(senders(*loaded()), (std::vector<std::string>{"b", "a"}));
}

namespace {

// The senders m0..m(count-1) minus those left out, newest first.
std::vector<std::string> newestFirst(int count, std::set<int> leftOut = {})
{
    std::vector<std::string> out;
    for (int i = count - 1; i >= 0; --i)
        if (!leftOut.count(i))
            out.push_back("m" + std::to_string(i));
    return out;
}

}  // namespace

TEST_F(IndexLogTest, DamageInTheMiddleIsReportedAndTheWholeRecordsAfterItAreRead)
{
    constexpr int kCount = 10;
    std::string whole;
    {
        auto box = loaded();
        for (int i = 0; i < kCount; ++i)
            deliver(*box, "m" + std::to_string(i));
        whole = readBytes(logPath());
    }
    std::vector<std::size_t> starts;  // where each record starts, then the end
    std::size_t at = whole.size();
    for (int i = kCount - 1; i >= 0; --i) {
        std::string record;
        appendLogRecord(record, MailEntry{MailEntryState::Present, "m" + std::to_string(i), "/m/m" + std::to_string(i) + ".pof", 7});
        at -= record.size();
        starts.insert(starts.begin(), at);
    }
    starts.push_back(whole.size());
    ASSERT_EQ(starts.front(), indexLogHeader(IndexIdentity{}).size());

    struct Damage {
        const char* what;
        std::string bytes;
        std::set<int> lost;
        std::size_t offset;  // where the report says the damage begins
        bool appendable;     // whether the log is still appended to
    };
    auto flipped = [&](std::size_t offset, int bit) {
        std::string bytes = whole;
        bytes[offset] = static_cast<char>(bytes[offset] ^ (1 << bit));
        return bytes;
    };
    const std::string garbage = "\xfeLR\x01\x10\x00\x00\x00 not a record, and no check that holds";
    const Damage cases[] = {
        {"a bit of a sender", flipped(starts[4] + 14, 3), {4}, starts[4], false},
        {"a bit of a record's length", flipped(starts[4] + 5, 6), {4}, starts[4], false},
        {"a bit of the frame marker", flipped(starts[4], 0), {4}, starts[4], false},
        {"garbage between two records", whole.substr(0, starts[5]) + garbage + whole.substr(starts[5]), {}, starts[5],
         false},
        {"garbage in place of a record", whole.substr(0, starts[5]) + std::string(starts[6] - starts[5], 'x') +
                                             whole.substr(starts[6]),
         {5}, starts[5], false},
        {"cut in the middle", whole.substr(0, (starts[5] + starts[6]) / 2), {5, 6, 7, 8, 9}, starts[5], true},
    };
    for (const auto& damage : cases) {
        SCOPED_TRACE(damage.what);
        for (const auto& file : std::filesystem::directory_iterator(folder.path()))
            std::filesystem::remove(file.path());
        writeBytes(logPath(), damage.bytes);
        auto box = loaded();
        EXPECT_TRUE(box->indexUsable());
        EXPECT_EQ(senders(*box), newestFirst(kCount, damage.lost));
        // Reported with the file and where the damage lies, and a copy kept of the log as found.
        const std::string& report = box->logDamage();
        EXPECT_NE(report.find(logPath()), std::string::npos) << report;
        EXPECT_NE(report.find("at offset " + std::to_string(damage.offset) + " "), std::string::npos) << report;
        const auto copies = damagedIndexLogCopies(logPath());
        ASSERT_EQ(copies.size(), 1u) << report;
        EXPECT_NE(report.find(copies[0]), std::string::npos) << report;
        EXPECT_EQ(readBytes(copies[0]), damage.bytes);
        // Loading it again keeps no second copy of the same bytes.
        EXPECT_EQ(loaded()->logDamage(), report);
        EXPECT_EQ(damagedIndexLogCopies(logPath()).size(), 1u);

        // The next delivery: after a damaged stretch in the middle the index is
        // written whole, so the damage is not met again; a cut log is appended to.
        deliver(*box, "after");
        EXPECT_EQ(exists(logPath()), damage.appendable);
        // (A rewritten index reloads in reverse order: compared as sets.)
        auto again = loaded();
        auto expected = newestFirst(kCount, damage.lost);
        expected.push_back("after");
        const auto found = senders(*again);
        EXPECT_EQ(std::set<std::string>(found.begin(), found.end()),
                  std::set<std::string>(expected.begin(), expected.end()));
        EXPECT_EQ(again->logDamage(), "");
    }
}

TEST_F(IndexLogTest, DamagedHeaderReadsNoRecordAndIsReported)
{
    {
        auto box = loaded();
        deliver(*box, "a");
    }
    std::string bytes = readBytes(logPath());
    bytes[9] ^= 1;  // the index length it names
    writeBytes(logPath(), bytes);
    auto box = loaded();
    EXPECT_EQ(senders(*box), std::vector<std::string>{});
    EXPECT_NE(box->logDamage().find("header"), std::string::npos) << box->logDamage();
    ASSERT_EQ(damagedIndexLogCopies(logPath()).size(), 1u);
    EXPECT_EQ(readBytes(damagedIndexLogCopies(logPath())[0]), bytes);
}

TEST_F(IndexLogTest, LogOfTheFirstLayoutStillLoadsAndIsNeverAppendedTo)
{
    // Its header names the missing index (the empty content); its records are
    // the index format's, each followed by its check.
    std::string log = indexLogHeader(IndexIdentity{});
    log[7] = '1';
    log.resize(24);
    const auto checkOf = [](const std::string& bytes, std::size_t from) {
        ContentHash hash;
        hash.add(bytes.data() + from, bytes.size() - from);
        return static_cast<std::int32_t>(hash.value());
    };
    appendIndexNumber(log, checkOf(log, 0));
    for (const char* sender : {"old1", "old2"}) {
        const std::size_t from = log.size();
        appendIndexRecord(log, MailEntry{MailEntryState::Present, sender, "/m/x.pof", 7});
        appendIndexNumber(log, checkOf(log, from));
    }
    writeBytes(logPath(), log);
    auto box = loaded();
    EXPECT_EQ(senders(*box), (std::vector<std::string>{"old2", "old1"}));
    EXPECT_EQ(box->logDamage(), "");
    deliver(*box, "new");
    EXPECT_FALSE(exists(logPath()));  // the index took all three instead
    EXPECT_EQ(senders(*loaded()), (std::vector<std::string>{"old1", "old2", "new"}));  // a rewrite reloads reversed
}
