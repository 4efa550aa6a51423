// The IMAP state of a postbox on a real SQLite file: UIDs and UIDVALIDITY,
// flags and mod-sequences, INBOX against the index, moves that survive a
// reopening in one place, and the folders' own files.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "store/mail_folders.h"
#include "store/stored_form.h"
#include "support/temp_folder.h"

namespace postbox {
namespace {

using testing::TempFolder;

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::string writeMail(const TempFolder& folder, const std::string& name, const std::string& bytes)
{
    const std::string path = folder.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

std::vector<std::uint32_t> uidsOf(MailFolders& state, const MailFolder& folder)
{
    std::vector<std::uint32_t> uids;
    for (const auto& message : state.messages(folder.id))
        uids.push_back(message.uid);
    return uids;
}

TEST(StoredForm, TransparencyPeriodsAndTheLastLineEndGoBothWays)
{
    const struct {
        std::string stored, served;
    } cases[] = {
        {"", "\r\n"},
        {"a\r\nb", "a\r\nb\r\n"},
        {"..x\r\n..", ".x\r\n.\r\n"},
        {"Subject: s\r\n\r\n...dots", "Subject: s\r\n\r\n..dots\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(servedFromStored(c.stored), c.served);
        EXPECT_EQ(storedFromServed(c.served), c.stored);
    }
    // A bare line end from a client is stored as CR LF.
    EXPECT_EQ(storedFromServed("a\nb\n"), "a\r\nb");
}

TEST(MailFolders, UidsAscendNeverComeBackAndSurviveReopening)
{
    TempFolder dir;
    const std::string index = dir.file("box");
    const std::string a = writeMail(dir, "1.pof", "Subject: a\r\n\r\nx");
    const std::string b = writeMail(dir, "2.pof", "Subject: b\r\n\r\n.y");
    const std::string c = writeMail(dir, "3.pof", "Subject: c\r\n\r\nz");
    std::uint32_t validity = 0;
    {
        MailFolders state(index);
        auto inbox = *state.folder("inbox");
        validity = inbox.uidValidity;
        // Newer first in the index; UIDs follow the receipt time.
        EXPECT_TRUE(state.syncInbox({{b, 20}, {a, 10}}).empty());
        EXPECT_EQ(uidsOf(state, inbox), (std::vector<std::uint32_t>{1, 2}));
        EXPECT_EQ(state.message(inbox.id, 1)->file, a);
        EXPECT_EQ(state.message(inbox.id, 2)->size, servedFromStored("Subject: b\r\n\r\n.y").size());
        // b goes from the index (a POP3 QUIT), c comes.
        state.syncInbox({{c, 30}, {a, 10}});
        EXPECT_EQ(uidsOf(state, inbox), (std::vector<std::uint32_t>{1, 3}));
        EXPECT_EQ(state.expungedSince(inbox.id, 0), (std::vector<std::uint32_t>{2}));
    }
    MailFolders state(index);
    auto inbox = *state.folder("INBOX");
    EXPECT_EQ(inbox.uidValidity, validity);
    EXPECT_EQ(inbox.uidNext, 4u);
    state.syncInbox({{c, 30}, {a, 10}, {b, 40}});
    EXPECT_EQ(uidsOf(state, inbox), (std::vector<std::uint32_t>{1, 3, 4}));
    // Every postbox has the special folders, and a folder made again is another one.
    for (const char* name : {"Sent", "Drafts", "Trash", "Junk", "Archive"})
        EXPECT_FALSE(state.folder(name)->specialUse.empty()) << name;
    const auto trash = *state.folder("Trash");
    EXPECT_EQ(state.removeFolder("Trash"), FolderResult::Ok);
    EXPECT_EQ(state.create("Trash"), FolderResult::Ok);
    EXPECT_GT(state.folder("Trash")->uidValidity, trash.uidValidity);
}

// INBOX as (UID, file) pairs, to compare two states.
std::vector<std::pair<std::uint32_t, std::string>> inboxOf(MailFolders& state)
{
    std::vector<std::pair<std::uint32_t, std::string>> listed;
    for (const auto& message : state.messages(state.folder("INBOX")->id))
        listed.emplace_back(message.uid, message.file);
    return listed;
}

TEST(MailFolders, NewMailTakenInByItselfGetsWhatTheWholeLookGives)
{
    TempFolder dir;
    const std::string a = writeMail(dir, "1.pof", "Subject: a\r\n\r\nx");
    const std::string b = writeMail(dir, "2.pof", "Subject: b\r\n\r\ny");
    const std::string c = writeMail(dir, "3.pof", "Subject: c\r\n\r\nz");
    const std::string d = writeMail(dir, "4.pof", "Subject: d\r\n\r\nw");
    MailFolders whole(dir.file("whole")), head(dir.file("head"));
    EXPECT_THROW(head.takeInNewInbox({{b, 20}}), std::exception);  // never before a whole look
    whole.syncInbox({{a, 10}});
    head.syncInbox({{a, 10}});
    // Named twice, or already known: taken in once.
    whole.syncInbox({{c, 30}, {b, 20}, {b, 20}, {a, 10}});
    EXPECT_TRUE(head.takeInNewInbox({{c, 30}, {b, 20}, {b, 20}}).empty());
    EXPECT_TRUE(head.takeInNewInbox({{a, 10}}).empty());
    EXPECT_EQ(inboxOf(head), inboxOf(whole));
    EXPECT_EQ(inboxOf(head), (std::vector<std::pair<std::uint32_t, std::string>>{{1, a}, {2, b}, {3, c}}));
    // The whole look given the names after the folder: the same, and what
    // lies elsewhere is not listed.
    MailFolders named(dir.file("named"));
    named.syncInbox({{a, 10}, {"/elsewhere/9.pof", 5}});
    std::vector<ListedMailRef> names{{"3.pof", 30}, {"1.pof", 10}, {"2.pof", 20}};
    InboxPlan plan = named.planInbox(dir.file(""), names);
    EXPECT_TRUE(named.applyInbox(plan).empty());
    EXPECT_EQ(inboxOf(named), (std::vector<std::pair<std::uint32_t, std::string>>{{2, a}, {3, b}, {4, c}}));

    // A folder message moving in: its listed copy takes its flags, it leaves its folder.
    const auto inbox = *head.folder("INBOX");
    const auto drafts = *head.folder("Drafts");
    const std::uint32_t source = head.append(drafts.id, "Subject: d\r\n\r\nw", "\\Flagged", 40);
    head.beginMoveIn(drafts.id, source, d);
    head.finishMoveIn(d, true);
    head.takeInNewInbox({{d, 40}});
    EXPECT_EQ(head.message(inbox.id, 4)->flags, "\\Flagged");
    EXPECT_TRUE(head.messages(drafts.id).empty());
    // Expunged by IMAP and still listed: told back, never given a new UID.
    EXPECT_EQ(head.expunge(inbox.id, {1}), (std::vector<std::string>{a}));
    EXPECT_EQ(head.takeInNewInbox({{a, 10}}), (std::vector<std::string>{a}));
    EXPECT_EQ(uidsOf(head, inbox), (std::vector<std::uint32_t>{2, 3, 4}));
}

TEST(MailFolders, TheRecentMarkOnlyMovesUpOutlivesReopeningAndIsPerFolderMaking)
{
    TempFolder dir;
    const std::string index = dir.file("box");
    {
        MailFolders state(index);
        const auto drafts = *state.folder("Drafts");
        for (int i = 0; i < 3; ++i)
            state.append(drafts.id, "Subject: r\r\n\r\nx", "", 100);
        EXPECT_EQ(state.recentAbove(drafts), 0u);
        EXPECT_EQ(state.recentCount(drafts), 3u);
        EXPECT_EQ(state.claimRecent(drafts, 2), 0u);  // UIDs 1 and 2 go to this claimer
        EXPECT_EQ(state.claimRecent(drafts, 1), 2u);  // nothing for a later one
        EXPECT_EQ(state.recentCount(drafts), 1u);
        EXPECT_EQ(state.recentAbove(*state.folder("Sent")), 0u);
    }
    MailFolders state(index);
    EXPECT_EQ(state.recentAbove(*state.folder("Drafts")), 2u);
    EXPECT_EQ(state.removeFolder("Drafts"), FolderResult::Ok);
    EXPECT_EQ(state.create("Drafts"), FolderResult::Ok);
    EXPECT_EQ(state.recentAbove(*state.folder("Drafts")), 0u);
}

TEST(MailFolders, FlagsCountModSequencesAndUnchangedSinceRefusesNewerOnes)
{
    TempFolder dir;
    MailFolders state(dir.file("box"));
    const auto drafts = *state.folder("Drafts");
    const std::uint32_t one = state.append(drafts.id, "Subject: 1\r\n\r\nx", "", 100);
    const std::uint32_t two = state.append(drafts.id, "Subject: 2\r\n\r\ny", "\\Draft", 100);
    auto first = state.changeFlags(drafts.id, {one, two}, FlagChange::Add, {"\\Seen", "$Junk"}, std::nullopt);
    ASSERT_EQ(first.changed.size(), 2u);
    EXPECT_EQ(first.changed[1].flags, "$Junk \\Draft \\Seen");
    const std::uint64_t seen = first.changed[0].modseq;
    state.changeFlags(drafts.id, {two}, FlagChange::Remove, {"$Junk"}, std::nullopt);
    auto conditional = state.changeFlags(drafts.id, {one, two}, FlagChange::Add, {"\\Flagged"}, seen);
    EXPECT_EQ(conditional.refused, (std::vector<std::uint32_t>{two}));
    ASSERT_EQ(conditional.changed.size(), 1u);
    EXPECT_EQ(state.changedSince(drafts.id, seen).size(), 2u);
    // Nothing changes: no new mod-sequence.
    EXPECT_TRUE(state.changeFlags(drafts.id, {one}, FlagChange::Add, {"\\Seen"}, std::nullopt).changed.empty());
}

TEST(MailFolders, AMoveOutOfInboxIsInTheDestinationOnlyAndItsFileStaysWithIt)
{
    TempFolder dir;
    const std::string index = dir.file("box");
    const std::string a = writeMail(dir, "1.pof", "Subject: a\r\n\r\nx");
    std::string trashFile;
    {
        MailFolders state(index);
        state.syncInbox({{a, 10}});
        const auto inbox = *state.folder("INBOX");
        const auto trash = *state.folder("Trash");
        std::vector<std::string> unlist;
        auto pairs = state.copy(inbox.id, {1}, trash.id, true, &unlist);
        ASSERT_EQ(pairs.size(), 1u);
        EXPECT_EQ(unlist, (std::vector<std::string>{a}));
        trashFile = state.message(trash.id, pairs[0].to)->file;
        EXPECT_NE(trashFile, a);
    }
    // As after a crash before the index let go of it: it is not listed again.
    MailFolders state(index);
    EXPECT_EQ(state.syncInbox({{a, 10}}), (std::vector<std::string>{a}));
    EXPECT_TRUE(state.messages(state.folder("INBOX")->id).empty());
    state.syncInbox({});
    EXPECT_TRUE(state.unlisting().empty());
    // The index let go and removed the mail file; the folder's own name stays.
    ::unlink(a.c_str());
    EXPECT_EQ(MailFolders::servedBytes(trashFile), "Subject: a\r\n\r\nx\r\n");
    const auto trash = *state.folder("Trash");
    state.expunge(trash.id, {1});
    EXPECT_FALSE(exists(trashFile));
}

TEST(MailFolders, AMoveIntoInboxCutShortLeavesTheMessageInOnePlace)
{
    TempFolder dir;
    const std::string index = dir.file("box");
    const std::string delivered = writeMail(dir, "5.pof", "Subject: back\r\n\r\nx");
    std::string archived;
    {
        MailFolders state(index);
        const auto archive = *state.folder("Archive");
        state.append(archive.id, "Subject: back\r\n\r\nx", "\\Seen", 5);
        state.append(archive.id, "Subject: stays\r\n\r\nx", "", 5);
        archived = state.message(archive.id, 1)->file;
        state.beginMoveIn(archive.id, 1, delivered);
        state.beginMoveIn(archive.id, 2, dir.file("6.pof"));
    }
    // The first reached the index, the second never did.
    MailFolders state(index);
    state.syncInbox({{delivered, 50}});
    const auto archive = *state.folder("Archive");
    EXPECT_EQ(uidsOf(state, archive), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(uidsOf(state, *state.folder("INBOX")), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(state.message(state.folder("INBOX")->id, 1)->flags, "\\Seen");  // the flags came along
    EXPECT_FALSE(exists(archived));
}

TEST(MailFolders, FilesOfAnAppendThatNeverCommittedAreRemovedAndRemoveTakesEverything)
{
    TempFolder dir;
    const std::string index = dir.file("box");
    { MailFolders state(index); }
    // The state names senders and subjects: nobody else may read it.
    struct stat st {};
    ASSERT_EQ(::stat((MailFolders::stateFolderOf(index) + "/state.sqlite").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::stat(MailFolders::stateFolderOf(index).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    const std::string stray = MailFolders::stateFolderOf(index) + "/99.msg";
    std::ofstream(stray) << "half";
    { MailFolders state(index); }
    EXPECT_FALSE(exists(stray));
    EXPECT_TRUE(MailFolders::exists(index));
    MailFolders::remove(index);
    EXPECT_FALSE(exists(MailFolders::stateFolderOf(index)));
}

}  // namespace
}  // namespace postbox
