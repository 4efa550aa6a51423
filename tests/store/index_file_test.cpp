/*
 * Exercises how a Postbox keeps its entry list in an index file: the exact bytes saved, what a
 * load makes of missing, damaged or held files, and how a session's numbers and deletion marks lie
 * over the list. Tests save through one Postbox and load through another, so what they compare has
 * really been through the file. New entries go to the front and a load reverses the file's order,
 * which explains the orders expected below. Where mail files are checked, that happens after the
 * session opens and before its numbers are relied on.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "store/index_file.h"
#include "store/postbox.h"
#include "store_test_support.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

// Stands where the next record's 32-bit state would begin, so a record whose state had all bits
// set could not be told from the end of the list.
const std::string kEndMarker("\xFF\xFF\xFF\xFF", 4);

// GoogleTest builds a new fixture for each test, so each has its own folder and the tests can
// reuse the same file names.
class IndexFileTest : public ::testing::Test {
protected:
    // A postbox whose index file lies in the test's folder, read as at start-up.
    std::unique_ptr<Postbox> loaded(const std::string& indexName = "box.box")
    {
        // A true result does not mean that the file was good: the damaged and held files below
        // pass through here as well. Ask indexUsable() for that. In these tests loadIndex()
        // returns false just once, when a session is open.
        auto box = std::make_unique<Postbox>("box", "", "", "", folder.file(indexName));
        EXPECT_TRUE(box->loadIndex());
        return box;
    }

    std::vector<std::string> senders(const Postbox& box)
    {
        std::vector<std::string> out;
        for (const auto& e : box.entries())
            out.push_back(e.sender);
        return out;
    }

    TempFolder folder;
};

}  // namespace

TEST_F(IndexFileTest, OnePresentEntryHasTheDocumentedBytes)
{
    auto box = loaded();
    ASSERT_TRUE(box->addEntry("abc", "C:\\M\\1.pof", 1));
    ASSERT_TRUE(box->saveIndex());

    // State 0, sender, path, received time 1, end marker; numbers are 32-bit little-endian and
    // each text has a length byte in front. The path has 10 characters, hence \x0A and 11 bytes,
    // 27 in all. The literal is split after \x03 because a, b and c are hex digits and would be
    // read into the escape. The length is passed because the bytes begin with zeros.
    const std::string expected("\x00\x00\x00\x00"
                               "\x03" "abc"
                               "\x0A" "C:\\M\\1.pof"
                               "\x01\x00\x00\x00"
                               "\xFF\xFF\xFF\xFF",
                               4 + 4 + 11 + 4 + 4);
    EXPECT_EQ(readBytes(box->indexPath()), expected);

    auto again = loaded();
    ASSERT_EQ(again->entries().size(), 1u);
    const auto& e = again->entries().front();
    EXPECT_EQ(e.state, MailEntryState::Present);
    EXPECT_EQ(e.sender, "abc");
    EXPECT_EQ(e.mailFilePath, "C:\\M\\1.pof");
    EXPECT_EQ(e.receivedTime, 1);
}

TEST_F(IndexFileTest, MissingIndexLoadsEmptyAndFirstSaveWritesTheEndMarkerOnly)
{
    auto box = loaded();
    // A missing file is a new postbox and can be used, whereas a file that exists without an end
    // marker counts as damaged. Loading must not create the file; the first save does.
    EXPECT_TRUE(box->indexUsable());
    EXPECT_TRUE(box->entries().empty());
    EXPECT_FALSE(exists(box->indexPath()));

    ASSERT_TRUE(box->saveIndex());
    EXPECT_EQ(readBytes(box->indexPath()), kEndMarker);
    struct stat st {};
    ASSERT_EQ(::stat(box->indexPath().c_str(), &st), 0);
    // Read and write for the owner alone. The mask drops the file type bits that st_mode also
    // carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IndexFileTest, TextLengthPrefixesAtTheirBoundaries)
{
    struct Row {
        std::size_t length;
        std::string prefix;
    };
    // Up to 254 the length is one byte. From 255 it is FF and 16 bits, and from 65534 it is FF FF
    // FF and 32 bits, low byte first: 70000 is 0x11170, written 70 11 01 00. Prefixes with a zero
    // byte are built with an explicit length, since a plain literal would stop at it.
    const Row rows[] = {
        {0, std::string("\x00", 1)},
        {254, "\xFE"},
        {255, std::string("\xFF\xFF\x00", 3)},
        {65533, "\xFF\xFD\xFF"},
        {65534, std::string("\xFF\xFF\xFF\xFE\xFF\x00\x00", 7)},
        {70000, std::string("\xFF\xFF\xFF\x70\x11\x01\x00", 7)},
    };
    for (const auto& row : rows) {
        const std::string text(row.length, 's');
        std::string out;
        appendIndexText(out, text);
        EXPECT_EQ(out, row.prefix + text) << "length " << row.length;
    }

    // Every length reads back whole, in the sender and in the mail file path.
    auto box = loaded();
    for (const auto& row : rows)
        ASSERT_TRUE(box->addEntry(std::string(row.length, 's'), std::string(row.length, 'p'),
                                  static_cast<std::int32_t>(row.length)));
    ASSERT_TRUE(box->saveIndex());
    auto again = loaded();
    ASSERT_EQ(again->entries().size(), std::size(rows));
    // The rows went in first to last, so the file holds them last to first and the load turns them
    // round again: list and table can be walked side by side.
    auto it = again->entries().begin();
    for (const auto& row : rows) {
        EXPECT_EQ(it->sender.size(), row.length);
        EXPECT_EQ(it->mailFilePath, std::string(row.length, 'p'));
        EXPECT_EQ(it->receivedTime, static_cast<std::int32_t>(row.length));
        ++it;
    }
}

TEST_F(IndexFileTest, EntriesAreSavedInListOrderAndReloadReversed)
{
    auto box = loaded();
    box->addEntry("A", "/m/1.pof", 10);
    box->addEntry("B", "/m/2.pof", 20, MailEntryState::MarkedDeleted);
    box->addEntry("C", "/m/3.pof", -5);
    box->addEntry("gone", "/m/4.pof", 40, MailEntryState::Deleted);
    // addEntry() puts each entry at the front, so the last one added leads. The Deleted entry is
    // still listed here; saving is what leaves it out.
    EXPECT_EQ(senders(*box), (std::vector<std::string>{"gone", "C", "B", "A"}));
    ASSERT_TRUE(box->saveIndex());

    // The file holds C, B, A; the Deleted entry is not written.
    std::string expected;
    appendIndexRecord(expected, {MailEntryState::Present, "C", "/m/3.pof", -5});
    appendIndexRecord(expected, {MailEntryState::MarkedDeleted, "B", "/m/2.pof", 20});
    appendIndexRecord(expected, {MailEntryState::Present, "A", "/m/1.pof", 10});
    expected += kEndMarker;
    EXPECT_EQ(readBytes(box->indexPath()), expected);

    auto again = loaded();
    EXPECT_TRUE(again->indexUsable());
    // Each record read goes to the front as well, so C, B, A in the file becomes A, B, C in the
    // list. Order therefore flips with each save and load.
    EXPECT_EQ(senders(*again), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(std::next(again->entries().begin())->state, MailEntryState::MarkedDeleted);
    // A time below zero survives, so the field must be read back as a signed 32-bit number.
    EXPECT_EQ(again->entries().back().receivedTime, -5);
}

TEST_F(IndexFileTest, StateIsTakenAsRead)
{
    // Two records: state 2 with x, y and time 7, then state 5 with z, w and time 8. The load does
    // not check or filter states: 5 stays 5, and a Deleted record, which a save would have left
    // out, is listed. The second record read ends up in front.
    std::string bytes = le32(2) + "\x01x" + "\x01y" + le32(7) + le32(5) + "\x01z" + "\x01w" + le32(8) + kEndMarker;
    writeBytes(folder.file("box.box"), bytes);
    auto box = loaded();
    ASSERT_TRUE(box->indexUsable());
    ASSERT_EQ(box->entries().size(), 2u);
    EXPECT_EQ(static_cast<int>(box->entries().front().state), 5);
    EXPECT_EQ(box->entries().back().state, MailEntryState::Deleted);
}

TEST_F(IndexFileTest, DamagedIndexKeepsEntriesReadSoFarAndIsNeverRewritten)
{
    std::string one;
    appendIndexRecord(one, {MailEntryState::Present, "first", "/m/1.pof", 1});
    std::string two;
    appendIndexRecord(two, {MailEntryState::Present, "second", "/m/2.pof", 2});
    struct Row {
        const char* what;
        std::string bytes;
        std::size_t entriesKept;
    };
    // An entry counts once its whole record has been read: cutting two bytes from the second
    // record halves its received time, and just the first is kept. Lengths must be held against
    // the bytes that remain: \x40 promises 64 where 3 follow, and the 32-bit one promises
    // 2147483647. Two FF bytes are only half an end marker.
    const Row rows[] = {
        {"empty file", "", 0},
        {"two bytes of a state", "\xFF\xFF", 0},
        {"no end marker", one + two, 2},
        {"second record cut short", one + two.substr(0, two.size() - 2), 1},
        {"sender length past the end", one + le32(0) + "\x40" + "abc", 1},
        {"32-bit length past the end", le32(0) + std::string("\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 7) + "abc", 0},
        {"16-bit length cut", le32(0) + "\xFF\x01", 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto path = folder.file("damaged.box");
        writeBytes(path, row.bytes);
        auto box = loaded("damaged.box");
        EXPECT_EQ(box->entries().size(), row.entriesKept);
        EXPECT_FALSE(box->indexUsable());

        // Saving would replace the file with just the entries that could be read and lose the rest
        // for good. So adding is refused too, rather than taking mail that could never be
        // recorded, and the file keeps its bytes with no temporary file beside it.
        EXPECT_FALSE(box->addEntry("new", "/m/9.pof", 9));
        EXPECT_EQ(box->entries().size(), row.entriesKept);
        EXPECT_FALSE(box->saveIndex());
        EXPECT_EQ(readBytes(path), row.bytes);
        EXPECT_EQ(folder.names(), (std::set<std::string>{"damaged.box"}));
    }
}

TEST_F(IndexFileTest, IndexHeldByAnotherOpenerIsNotReplaced)
{
    auto box = loaded();
    box->addEntry("kept", "/m/1.pof", 1);
    ASSERT_TRUE(box->saveIndex());
    const std::string before = readBytes(box->indexPath());

    {
        // Held at load: the postbox stays unusable, so no save may replace the file.
        HeldFile held(box->indexPath());
        auto blocked = loaded();
        EXPECT_FALSE(blocked->indexUsable());
        EXPECT_TRUE(blocked->entries().empty());
        EXPECT_FALSE(blocked->addEntry("lost", "/m/2.pof", 2));
        held.release();
        // The hold is gone, but this postbox never read the file: its empty list would wipe out
        // the entry saved before.
        EXPECT_FALSE(blocked->saveIndex());
        EXPECT_EQ(readBytes(box->indexPath()), before);
    }
    {
        // Held at save: the save refuses.
        HeldFile held(box->indexPath());
        // This postbox loaded before the hold, so it still takes entries. Only the save fails, and
        // the new entry waits in memory for the next one.
        ASSERT_TRUE(box->addEntry("later", "/m/3.pof", 3));
        EXPECT_FALSE(box->saveIndex());
        EXPECT_EQ(readBytes(box->indexPath()), before);
    }
    // The same call succeeds once the hold has ended, and brings the entry the refused save left
    // behind: two in all.
    EXPECT_TRUE(box->saveIndex());
    EXPECT_EQ(loaded()->entries().size(), 2u);
}

TEST_F(IndexFileTest, FailedWriteLeavesThePreviousIndexIntact)
{
    auto box = loaded();
    box->addEntry("old", "/m/1.pof", 1);
    ASSERT_TRUE(box->saveIndex());
    const std::string before = readBytes(box->indexPath());

    // About 200 kB of entries against a limit of 4096 bytes, so the write must break off partway.
    for (int i = 0; i < 200; ++i)
        box->addEntry(std::string(1000, 'x'), "/m/" + std::to_string(i) + ".pof", i);
    {
        // The limit must end with this block, or the save that is expected to succeed below would
        // fail as well.
        FileSizeLimit limit(4096);
        try {
            // A write that fails raises FileError, unlike the refusals for a damaged or held
            // index, which return false. Callers have to handle both.
            box->saveIndex();
            FAIL() << "a write past the file size limit must raise";
        } catch (const FileError& e) {
            EXPECT_EQ(e.kind(), FileErrorKind::DiskFull);
        }
    }
    // The new list goes to a temporary file first, so a broken write never touches the old index;
    // the half-written file must be gone too.
    EXPECT_EQ(readBytes(box->indexPath()), before);
    EXPECT_EQ(folder.names(), (std::set<std::string>{"box.box"}));

    // Once there is room again the whole list goes out.
    ASSERT_TRUE(box->saveIndex());
    EXPECT_EQ(loaded()->entries().size(), 201u);
    EXPECT_EQ(folder.names(), (std::set<std::string>{"box.box"}));
}

// The temporary file is made anew, never opened through whatever lies at its name.
TEST_F(IndexFileTest, StaleOrPlantedTemporaryFileIsReplacedNotFollowed)
{
    writeBytes(folder.file("victim"), "not to be written");
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link to another file" : "a stale file");
        auto box = loaded(link ? "linked.box" : "stale.box");
        // Has to be the name saveIndex() itself uses. If that changed, the planted stale file
        // would survive and the check for its absence would fail.
        const std::string temporary = box->indexPath() + ".new";
        std::filesystem::remove(temporary);
        if (link)
            std::filesystem::create_symlink(folder.file("victim"), temporary);
        else
            writeBytes(temporary, "left by a crash");
        box->addEntry("s", folder.file("1.pof"), 1);
        ASSERT_TRUE(box->saveIndex());
        EXPECT_FALSE(exists(temporary));
        EXPECT_EQ(readBytes(folder.file("victim")), "not to be written");
        // State 4, sender 2 (length byte and s), path with its length byte, time 4, end marker 4.
        // The single length byte holds while the path is at most 254 bytes long.
        EXPECT_EQ(readBytes(box->indexPath()).size(), 4u + 2 + folder.file("1.pof").size() + 1 + 4 + 4);
    }
}

TEST_F(IndexFileTest, SessionViewNumbersPresentEntriesInListOrder)
{
    writeBytes(folder.file("1.pof"), "a\r\nb");
    writeBytes(folder.file("2.pof"), "");
    auto box = loaded();
    box->addEntry("one", folder.file("1.pof"), 1);
    box->addEntry("marked", folder.file("1.pof"), 2, MailEntryState::MarkedDeleted);
    box->addEntry("two", folder.file("2.pof"), 3);

    // Without a session there is no view.
    EXPECT_EQ(box->presentCount(), 0);
    // Outside a session any message number is unavailable and the counts are zero, even with
    // Present entries in the list.
    EXPECT_EQ(box->presentSize(), 0u);
    EXPECT_EQ(box->messageEntry(1), nullptr);
    EXPECT_TRUE(box->isUnavailable(1));
    EXPECT_FALSE(box->closeSession());

    ASSERT_TRUE(box->openSession());
    // Neither a second session nor a reload may start now: a reload would replace the entries that
    // the session's numbers refer to.
    EXPECT_FALSE(box->openSession());
    EXPECT_FALSE(box->loadIndex());
    EXPECT_EQ(box->entries().size(), 3u);
    // Measured once, outside the lock, for the whole session.
    box->applySessionFiles(box->checkSessionFiles(folder.path()));

    // The list runs two, marked, one. Numbers start at 1 from the front and skip the marked entry,
    // so two is 1 and one is 2.
    ASSERT_EQ(box->sessionCount(), 2);
    EXPECT_EQ(box->presentCount(), 2);
    ASSERT_NE(box->messageEntry(1), nullptr);
    EXPECT_EQ(box->messageEntry(1)->sender, "two");
    EXPECT_EQ(box->messageEntry(2)->sender, "one");
    // Just below, well below and just above the valid range of 1 to 2.
    for (int n : {0, -1, 3}) {
        EXPECT_EQ(box->messageEntry(n), nullptr) << n;
        EXPECT_TRUE(box->isUnavailable(n)) << n;
        EXPECT_EQ(box->messageSize(n), 0u) << n;
        box->markDeleted(n);  // nothing outside the view
    }
    // A message counts two bytes more than its file: 1.pof holds a, CR, LF and b, four bytes, and
    // is reported as 6.
    EXPECT_EQ(box->messageSize(1), 2u);
    EXPECT_EQ(box->messageSize(2), 6u);
    EXPECT_EQ(box->presentSize(), 8u);

    // Entries added during the session get no number.
    ASSERT_TRUE(box->addEntry("late", folder.file("2.pof"), 4));
    EXPECT_EQ(box->sessionCount(), 2);
    // The late entry is now at the front of the list, yet message 1 is still the same one: numbers
    // are fixed when the session opens.
    EXPECT_EQ(box->messageEntry(1)->sender, "two");

    box->markDeleted(2);
    EXPECT_TRUE(box->isUnavailable(2));
    EXPECT_EQ(box->presentCount(), 1);
    EXPECT_EQ(box->presentSize(), 2u);
    box->unmarkAll();
    // Two and not three: unmarkAll() takes back this session's marks, while the entry marked
    // before the session stays as it was.
    EXPECT_EQ(box->presentCount(), 2);
    box->markDeleted(1);

    ASSERT_TRUE(box->closeSession());
    EXPECT_EQ(box->presentCount(), 0);
    EXPECT_EQ(box->messageEntry(1), nullptr);
    // The list is now late, two, marked, one. The mark set on message 1 before closing has become
    // the state of its entry.
    EXPECT_EQ(std::next(box->entries().begin())->state, MailEntryState::MarkedDeleted);

    // The next session numbers what is Present now, the late entry first.
    ASSERT_TRUE(box->openSession());
    ASSERT_EQ(box->sessionCount(), 2);
    EXPECT_EQ(box->messageEntry(1)->sender, "late");
    EXPECT_EQ(box->messageEntry(2)->sender, "one");
    EXPECT_TRUE(box->closeSession());
}

// Mail is delivered, and the index saved, while a POP3 session holds the
// postbox: the marks of that session must not reach the file, or a session
// that breaks off (or a crash) would lose messages its client never deleted.
TEST_F(IndexFileTest, SaveDuringASessionKeepsItsMarksOutOfTheFile)
{
    writeBytes(folder.file("1.pof"), "one");
    writeBytes(folder.file("2.pof"), "two");
    auto box = loaded();
    box->addEntry("held back", folder.file("1.pof"), 1, MailEntryState::MarkedDeleted);  // its removal failed
    box->addEntry("one", folder.file("1.pof"), 2);
    box->addEntry("two", folder.file("2.pof"), 3);
    ASSERT_TRUE(box->openSession());
    // The entry already marked gets no number, so from the front two is message 1 and one is
    // message 2.
    box->markDeleted(1);
    ASSERT_TRUE(box->addEntry("delivered meanwhile", folder.file("2.pof"), 4));
    ASSERT_TRUE(box->saveIndex());

    // Reads the file through a separate Postbox, so the states seen are those on disk and the open
    // session of the first one is not disturbed.
    auto states = [&] {
        Postbox reread("P", "", "", "", box->indexPath());
        EXPECT_TRUE(reread.loadIndex());
        std::vector<std::pair<std::string, MailEntryState>> out;
        for (const auto& e : reread.entries())
            out.emplace_back(e.sender, e.state);
        return out;
    };
    using S = MailEntryState;
    // The mark that was there before the session is written, the session's own mark on two is not.
    // The order is that of adding, since the load reverses the saved list.
    EXPECT_EQ(states(), (std::vector<std::pair<std::string, MailEntryState>>{
                            {"held back", S::MarkedDeleted}, {"one", S::Present}, {"two", S::Present},
                            {"delivered meanwhile", S::Present}}));
    // Once the session is over its marks are saved as what they are.
    ASSERT_TRUE(box->closeSession());
    ASSERT_TRUE(box->saveIndex());
    EXPECT_EQ(states()[2], std::make_pair(std::string("two"), S::MarkedDeleted));
}

TEST_F(IndexFileTest, MissingMailFileGetsNoNumberAndOneRemovedDuringTheSessionKeepsItsSize)
{
    writeBytes(folder.file("1.pof"), "one");
    writeBytes(folder.file("3.pof"), "three");
    auto box = loaded();
    box->addEntry("one", folder.file("1.pof"), 1);
    box->addEntry("gone", folder.file("2.pof"), 2);
    box->addEntry("three", folder.file("3.pof"), 3);

    std::vector<std::string> missing;
    // Given a list, openSession() itself leaves out entries whose file is missing and reports
    // their paths. Without one, as in the other tests, that is left to checkSessionFiles() and
    // applySessionFiles().
    ASSERT_TRUE(box->openSession(&missing));
    EXPECT_EQ(missing, std::vector<std::string>{folder.file("2.pof")});
    ASSERT_EQ(box->sessionCount(), 2);
    EXPECT_EQ(box->messageEntry(1)->sender, "three");
    EXPECT_EQ(box->messageEntry(2)->sender, "one");
    // Five bytes of 1.pof's neighbour three and three bytes of one, each with the two added bytes:
    // 12.
    EXPECT_EQ(box->presentSize(), 5u + 2 + 3 + 2);
    EXPECT_EQ(box->entries().size(), 3u);  // the entry itself stays listed

    // Sizes are those measured when the session began; a file is never opened again for them.
    std::filesystem::remove(folder.file("1.pof"));
    EXPECT_EQ(box->messageSize(2), 5u);
    EXPECT_EQ(box->presentSize(), 5u + 2 + 3 + 2);
    box->closeSession();
}

// The session serves only plain mail files directly inside the mailbox folder,
// opened without following a link: every other entry is left out of the view
// (and stays in the list).
TEST_F(IndexFileTest, SessionLeavesOutEntriesNamingNoMailFileOfTheFolder)
{
    std::filesystem::create_directory(folder.file("sub"));
    std::filesystem::create_directory(folder.file("D.pof"));
    writeBytes(folder.file("secret"), "root only");
    writeBytes(folder.file("sub/2.pof"), "in a sub-folder");
    std::filesystem::create_symlink(folder.file("secret"), folder.file("3.pof"));
    // Opening a pipe for reading normally blocks until a writer comes. None does here, so a check
    // that opened it that way would hang the test.
    ASSERT_EQ(::mkfifo(folder.file("4.pof").c_str(), 0600), 0);
    writeBytes(folder.file("A1.pof"), "served");

    using P = SessionFileCheck::Problem;
    struct Case {
        const char* what;
        std::string path;
        P problem;
    };
    // Paths are judged as written: the climb through sub leads to the very file that the first row
    // serves, and is still refused, as is the bare relative name. The link, pipe and folder have
    // acceptable names, so only looking at the file itself rules them out.
    const Case cases[] = {
        {"a mail file", folder.file("A1.pof"), P::None},
        {"a missing mail file", folder.file("B.pof"), P::Missing},
        {"a file of another name", folder.file("secret"), P::NotMailFile},
        {"a mail file name in a sub-folder", folder.file("sub/2.pof"), P::NotMailFile},
        {"a climb out of a sub-folder", folder.file("sub/../A1.pof"), P::NotMailFile},
        {"a link named as a mail file", folder.file("3.pof"), P::NotMailFile},
        {"a pipe named as a mail file", folder.file("4.pof"), P::NotMailFile},
        {"a folder named as a mail file", folder.file("D.pof"), P::NotMailFile},
        {"a relative path", "A1.pof", P::NotMailFile},
    };
    auto box = loaded();
    // Added last to first, so that message n is case n.
    for (auto it = std::rbegin(cases); it != std::rend(cases); ++it)
        box->addEntry(it->what, it->path, 1);
    ASSERT_TRUE(box->openSession());
    // One result for each numbered message, in message order. The session still numbers all the
    // entries at this point, unfit ones included, which is what lets results and cases be matched
    // by index.
    const auto checks = box->checkSessionFiles(folder.path());
    ASSERT_EQ(checks.size(), std::size(cases));
    for (std::size_t i = 0; i < checks.size(); ++i)
        EXPECT_EQ(checks[i].problem, cases[i].problem) << cases[i].what;
    box->applySessionFiles(checks);
    // Applying the results drops the unfit entries and numbers what is left anew, here a single
    // message.
    ASSERT_EQ(box->sessionCount(), 1);
    EXPECT_EQ(box->messageEntry(1)->sender, "a mail file");
    // Six bytes in the file and the two added.
    EXPECT_EQ(box->messageSize(1), 8u);
    EXPECT_EQ(box->entries().size(), std::size(cases));
    ASSERT_TRUE(box->closeSession());
}
