// Batched reads of a folder's messages on a real SQLite file: the same rows
// as one read per message, over a UID range and over scattered UIDs; cached
// structures kept many at once; mail files read whole into a reused buffer.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "platform/file_error.h"
#include "store/mail_folders.h"
#include "support/temp_folder.h"

namespace postbox {
namespace {

using testing::TempFolder;

std::string writeMail(const TempFolder& folder, const std::string& name, const std::string& bytes)
{
    const std::string path = folder.file(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(MailFoldersBatch, StoredPartsMatchOneReadPerMessageAndLeaveOutTheGone)
{
    TempFolder dir;
    MailFolders state(dir.file("box"));
    const MailFolder inbox = *state.folder("INBOX");
    std::vector<ListedMail> listed;
    for (int n = 1; n <= 40; ++n)
        listed.push_back({writeMail(dir, std::to_string(n) + ".pof", "Subject: " + std::to_string(n) + "\r\n\r\nx"),
                          n});
    state.syncInbox(listed);
    std::vector<std::pair<std::uint32_t, std::string>> structures;
    for (std::uint32_t uid = 1; uid <= 40; uid += 3)
        structures.emplace_back(uid, "structure " + std::to_string(uid));
    structures.emplace_back(77, "of no message");
    state.setStructures(inbox.id, structures);
    EXPECT_EQ(state.structure(inbox.id, 7), "structure 7");
    EXPECT_EQ(state.structure(inbox.id, 8), "");
    state.expunge(inbox.id, {4, 5});

    const std::vector<std::uint32_t> asked[] = {
        {},
        {1, 2, 3, 4, 5, 6, 7, 8},  // a range, with expunged UIDs in it
        {9, 2, 6, 2},              // a range with holes, unordered and doubled
        {1, 40},                   // scattered: one lookup each
        {7, 3, 7, 99, 5, 3},       // unordered, doubled, unknown and expunged
        {40, 41, 1000000},
    };
    for (const auto& uids : asked) {
        std::vector<std::uint32_t> expected(uids);
        std::sort(expected.begin(), expected.end());
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        std::erase_if(expected, [&](std::uint32_t uid) { return !state.message(inbox.id, uid); });
        for (const bool withFile : {false, true}) {
            for (const bool withStructure : {false, true}) {
                const auto parts = state.storedParts(inbox.id, uids, withFile, withStructure);
                ASSERT_EQ(parts.size(), expected.size());
                for (std::size_t i = 0; i < parts.size(); ++i) {
                    SCOPED_TRACE(expected[i]);
                    EXPECT_EQ(parts[i].uid, expected[i]);
                    EXPECT_EQ(MailFolders::partsOf(parts, expected[i]), &parts[i]);
                    EXPECT_EQ(parts[i].file, withFile ? state.message(inbox.id, expected[i])->file : "");
                    EXPECT_EQ(parts[i].structure, withStructure ? state.structure(inbox.id, expected[i]) : "");
                }
            }
        }
    }
    EXPECT_EQ(MailFolders::partsOf(state.storedParts(inbox.id, {3, 5, 6}, false, false), 5), nullptr);
    // Another folder's UIDs are not INBOX's.
    const MailFolder sent = *state.folder("Sent");
    EXPECT_TRUE(state.storedParts(sent.id, {1, 2, 3}, true, true).empty());
}

TEST(MailFoldersBatch, ReadStoredReadsWholeFilesIntoTheBufferAndRaisesForTheGone)
{
    TempFolder dir;
    std::string bytes = "left from the last message, longer than the next";
    for (const std::string& content : {std::string(), std::string("a\r\n.b"), std::string(300000, 'x')}) {
        MailFolders::readStored(writeMail(dir, "m.pof", content), bytes);
        EXPECT_EQ(bytes, content);
    }
    EXPECT_THROW(MailFolders::readStored(dir.file("missing.pof"), bytes), FileError);
    ASSERT_EQ(::symlink(dir.file("m.pof").c_str(), dir.file("link.pof").c_str()), 0);
    EXPECT_THROW(MailFolders::readStored(dir.file("link.pof"), bytes), FileError);
}

}  // namespace
}  // namespace postbox
