/*
 * Files provider-marked spam into Junk folders in a way that a restart can reconstruct. Delivery
 * notes where the folders stand, writes those marks as text into the collected-ids record, appends
 * the message, then confirms the record; junkCopyHere later parses the marks back and searches the
 * folders for the content. This relies on one lock covering the stretch from marks to
 * confirmation, so that deliveries do not interleave. Mail that went to the INBOX instead gets the
 * keyword from markInboxJunk.
 */
#include "protocol/provider/junk_delivery.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "core/server_context.h"
#include "platform/file.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/mail_delivery.h"
#include "protocol/provider/collected_store.h"
#include "store/postbox_directory.h"

namespace postbox {

std::string junkMarkText(const JunkMark& mark)
{
    // The longest text is 10 + 1 + 10 + 1 + 20 = 42 characters plus the terminator, so 64 bytes
    // hold it uncut.
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu32 ".%" PRIu32 ".%" PRIu64, mark.uidValidity, mark.uidNext, mark.modseq);
    return text;
}

std::optional<JunkMark> parseJunkMark(const std::string& text)
{
    JunkMark mark;
    char end = 0;
    // The trailing %c catches leftovers: "7.12.345" converts three fields and passes, while
    // "7.12.345x" converts four and "7.12" two, and both give nullopt.
    if (std::sscanf(text.c_str(), "%" SCNu32 ".%" SCNu32 ".%" SCNu64 "%c", &mark.uidValidity, &mark.uidNext,
                    &mark.modseq, &end) != 3)
        return std::nullopt;
    return mark;
}

JunkFolder::JunkFolder(const std::shared_ptr<Postbox>& postbox) : mailbox_(ImapMailbox::of(postbox))
{
    MailFolders& folders = mailbox_->folders();
    auto folder = folders.folder(kJunkFolderName);
    if (!folder) {
        folders.create(kJunkFolderName);
        // Looked up again because the id and UIDVALIDITY kept below come from the folder's entry;
        // find() compares that UIDVALIDITY with the one in a mark.
        folder = folders.folder(kJunkFolderName);
    }
    if (!folder)
        throw FileError(FileErrorKind::AccessDenied, 0, "the Junk folder cannot be made");
    folderId_ = folder->id;
    uidValidity_ = folder->uidValidity;
}

// Reads UIDNEXT and mod-sequence afresh on each call, since appends move them; both stay 0 when
// the folder is no longer listed.
JunkMark JunkFolder::mark()
{
    JunkMark mark;
    mark.uidValidity = uidValidity_;
    for (const MailFolder& folder : mailbox_->folders().folders())
        if (folder.id == folderId_) {
            mark.uidNext = folder.uidNext;
            mark.modseq = folder.highestModseq;
        }
    return mark;
}

void JunkFolder::append(const std::string& storedBytes)
{
    mailbox_->folders().append(folderId_, storedBytes, kJunkKeyword, static_cast<std::int64_t>(std::time(nullptr)));
}

void JunkFolder::announce(ServerContext& context)
{
    mailbox_->announce(context);
}

JunkFolder::Found JunkFolder::find(const JunkMark& mark, const CollectedIds::Stored& stored)
{
    // The folder was removed (or removed and made again) by a reader since:
    // whatever it held, a reader could have seen.
    if (mark.uidValidity != uidValidity_)
        return Found::Taken;
    MailFolders& folders = mailbox_->folders();
    for (const FolderMessage& message : folders.messages(folderId_)) {
        if (message.uid < mark.uidNext)
            continue;
        // A copy of the record pointed at this message's file, so that its content is checked
        // against the recorded one while the caller's record keeps its own file name.
        CollectedIds::Stored copy = stored;
        copy.mailFile = message.file;
        if (holdsContent(copy))
            return Found::Appended;
    }
    // Asked last, because an expunged message has no content left to compare and its UID alone
    // must decide. With mark 7.12.345, an expunged UID 12 gives Taken, UID 11 does not.
    for (std::uint32_t uid : folders.expungedSince(folderId_, mark.modseq))
        if (uid >= mark.uidNext)
            return Found::Taken;
    return Found::Absent;
}

void OpenJunkFolders::keep(const JunkFolder& folder)
{
    std::lock_guard lock(mutex_);
    // Compared by pointer: folders sharing one ImapMailbox add a single entry, which holds it open
    // until this object goes.
    if (std::find(open_.begin(), open_.end(), folder.mailbox()) == open_.end())
        open_.push_back(folder.mailbox());
}

bool deliverToJunkFolders(ServerContext& context, CollectedIds& ids, const std::string& id,
                          CollectedIds::Stored& stored, const std::vector<std::string>& recipients,
                          const std::string& sender, OpenJunkFolders& open, void (*hold)(const char* variable))
{
    std::vector<std::shared_ptr<Postbox>> postboxes;
    {
        DirectoryGuard guard(context);
        // The name and the postbox are added together, and the marks follow in the same order,
        // since junkCopyHere pairs names and marks by index. Both lists in stored must therefore
        // arrive empty.
        for (const auto& name : targetPostboxes(guard.directory(), recipients))
            if (auto postbox = guard.directory().find(name)) {
                stored.postboxes.push_back(name);
                postboxes.push_back(std::move(postbox));
            }
    }
    if (postboxes.empty()) {
        // No postbox named and none the default: it stays on the provider.
        context.log(delivery::kLogNoDefault + stored.mailFile);
        return false;
    }
    stored.junk = true;
    // From the marks to the confirmation one message at a time, so that a
    // message found above a folder's mark is this one.
    static std::mutex serial;
    std::size_t appended = 0;
    try {
        std::lock_guard lock(serial);
        // Read under the lock: one message at a time in memory, however many deliveries wait.
        std::string bytes;
        MailFolders::readStored(stored.mailFile, bytes);
        std::vector<JunkFolder> folders;
        // All marks are taken before the first append, because the record written next has to
        // carry every one of them.
        for (const auto& postbox : postboxes) {
            folders.emplace_back(postbox);
            open.keep(folders.back());
            stored.marks.push_back(junkMarkText(folders.back().mark()));
        }
        // The record must be durable before any append: a crash in between would otherwise leave a
        // copy that no record explains. On failure nothing was appended, so the record is simply
        // taken back.
        if (ids.syncThrough(ids.recordStored(id, stored)) != 0) {
            ids.recordTakenBack(id);
            return false;
        }
        hold("POSTBOX_TEST_HOLD_BEFORE_LINKS");
        for (JunkFolder& folder : folders) {
            folder.append(bytes);
            ++appended;
        }
        context.log(delivery::kLogReceived + sender + kLogJunkReceivedSuffix);
        for (JunkFolder& folder : folders)
            folder.announce(context);
        hold("POSTBOX_TEST_HOLD_BEFORE_CONFIRM");
        ids.recordConfirmed(id);
    } catch (const std::exception& error) {
        context.log(kLogJunkAppendFailed + std::string(error.what()));
        // With two postboxes, a failure in the first append leaves appended at 0 and the record is
        // taken back; a failure in the second leaves it at 1, and the message counts as collected.
        if (appended == 0) {
            ids.recordTakenBack(id);
            return false;
        }
        // In some of its postboxes' folders already, where a reader may see it: collected.
        try {
            ids.recordConfirmed(id);
        } catch (const FileError&) {
            // The junk record stays open; the next reading finds it where it went.
        }
    }
    return true;
}

std::optional<CollectedIds::Stored> junkCopyHere(ServerContext& context,
                                                 const std::vector<CollectedIds::Stored>& candidates)
{
    for (const auto& candidate : candidates) {
        if (!candidate.junk)
            continue;
        // Stops at the shorter list, so a name without a mark is not looked at.
        for (std::size_t i = 0; i < candidate.postboxes.size() && i < candidate.marks.size(); ++i) {
            std::shared_ptr<Postbox> postbox;
            {
                DirectoryGuard guard(context);
                postbox = guard.directory().find(candidate.postboxes[i]);
            }
            const auto mark = parseJunkMark(candidate.marks[i]);
            if (!postbox || !mark)
                continue;
            try {
                // Taken is not enough here: the copy must still be in the folder for the candidate
                // to be returned.
                if (JunkFolder(postbox).find(*mark, candidate) == JunkFolder::Found::Appended)
                    return candidate;
            } catch (const std::exception&) {
                // Its folders cannot be read now: not taken for a copy here.
            }
        }
    }
    return std::nullopt;
}

void markInboxJunk(ServerContext& context, const std::string& mailFile, const std::vector<std::string>& postboxes)
{
    for (const std::string& name : postboxes) {
        try {
            std::shared_ptr<Postbox> postbox;
            {
                DirectoryGuard guard(context);
                postbox = guard.directory().find(name);
            }
            if (!postbox)
                continue;
            auto mailbox = ImapMailbox::of(postbox);
            // Synced before the lookup by file name below, as a mail file just delivered may not
            // have a UID yet.
            mailbox->syncInbox(context, true);
            MailFolders& folders = mailbox->folders();
            const auto inbox = folders.folder(kInboxName);
            if (!inbox)
                continue;
            // UID 0 means the INBOX does not hold this file, so there is nothing to flag or
            // announce.
            if (const std::uint32_t uid = folders.uidOfFile(inbox->id, mailFile); uid != 0) {
                folders.changeFlags(inbox->id, {uid}, FlagChange::Add, {kJunkKeyword}, std::nullopt);
                mailbox->announce(context);
            }
        } catch (const std::exception&) {
            // The message is in the INBOX all the same; it lacks the keyword.
        }
    }
}

}  // namespace postbox
