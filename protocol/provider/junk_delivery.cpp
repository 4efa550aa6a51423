#include "protocol/provider/junk_delivery.h"

#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "core/server_context.h"
#include "platform/file.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/provider/collected_store.h"
#include "store/postbox_directory.h"

namespace postbox {

std::string junkMarkText(const JunkMark& mark)
{
    char text[64];
    std::snprintf(text, sizeof text, "%" PRIu32 ".%" PRIu32 ".%" PRIu64, mark.uidValidity, mark.uidNext, mark.modseq);
    return text;
}

std::optional<JunkMark> parseJunkMark(const std::string& text)
{
    JunkMark mark;
    char end = 0;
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
        folder = folders.folder(kJunkFolderName);
    }
    if (!folder)
        throw FileError(FileErrorKind::AccessDenied, 0, "the Junk folder cannot be made");
    folderId_ = folder->id;
    uidValidity_ = folder->uidValidity;
}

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
        CollectedIds::Stored copy = stored;
        copy.mailFile = message.file;
        if (holdsContent(copy))
            return Found::Appended;
    }
    for (std::uint32_t uid : folders.expungedSince(folderId_, mark.modseq))
        if (uid >= mark.uidNext)
            return Found::Taken;
    return Found::Absent;
}

std::mutex& junkAppendMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string readMailFileBytes(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file)
        throw FileError(error, 0, "cannot read " + path);
    std::string bytes;
    char buffer[65536];
    while (std::size_t got = file->read(buffer, sizeof buffer))
        bytes.append(buffer, got);
    return bytes;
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
            mailbox->syncInbox(context, true);
            MailFolders& folders = mailbox->folders();
            const auto inbox = folders.folder(kInboxName);
            if (!inbox)
                continue;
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
