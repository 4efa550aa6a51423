// Messages that IMAP puts into INBOX (APPEND, COPY, MOVE): INBOX is the
// postbox index, so they arrive there by the one delivery step SMTP and the
// collector use, addressed to the postbox itself.

#include <algorithm>

#include "core/server_context.h"
#include "platform/file_error.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_session.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/mail_delivery.h"
#include "store/inbox_unlisting.h"
#include "store/stored_form.h"
#include "store/text.h"

namespace postbox {

using namespace imap;

namespace {

// The sender the window shows: the From field's address, as far as it can be read.
std::string senderOf(const std::string& served)
{
    const std::size_t headerEnd = served.find("\r\n\r\n");
    const std::string header = served.substr(0, headerEnd);
    std::size_t at = 0;
    while (at < header.size()) {
        const std::size_t end = std::min(header.find("\r\n", at), header.size());
        const std::string line = header.substr(at, end - at);
        if (upperCase(line.substr(0, 5)) == "FROM:") {
            std::string value = line.substr(5);
            const std::size_t open = value.find('<');
            const std::size_t close = value.find('>', open == std::string::npos ? 0 : open);
            if (open != std::string::npos && close != std::string::npos)
                return value.substr(open + 1, close - open - 1);
            const std::size_t first = value.find_first_not_of(" \t");
            return first == std::string::npos ? std::string() : value.substr(first);
        }
        at = end + 2;
    }
    return {};
}

// How one delivery into the postbox ended.
struct Delivered {
    // The new mail file's path while the index lists it: once delivered, and
    // after a refusal the index could not take back.
    std::string listed;
    // The tagged NO text when it was not delivered; nullptr when it was.
    const char* refusal = nullptr;
};

// Delivers the stored bytes into the postbox. before runs once the file is
// written and named, before the delivery lists it.
template <class Before>
Delivered deliverToPostbox(ServerContext& context, Postbox& postbox, const std::string& stored,
                           const std::string& sender, Before before)
{
    MailDelivery delivery(context);
    switch (delivery.begin()) {
    case MailDelivery::Start::Ready:
        break;
    case MailDelivery::Start::NoStorage:
        return {{}, kInsufficientStorage};
    case MailDelivery::Start::CreateFailed:
        return {{}, kStoreFailed};
    }
    delivery.file().write(stored);
    before(delivery.path());
    const std::string path = delivery.path();
    switch (delivery.deliver(sender, {postbox.name()})) {
    case DeliveryResult::Linked:
        return {path, nullptr};
    case DeliveryResult::StillListed:
        return {path, kStoreFailed};
    case DeliveryResult::NotLinked:
        break;
    }
    return {{}, kStoreFailed};
}

// A message copied into INBOX: its source, and the mail file the index lists it by.
struct InboxCopy {
    FolderMessage source;
    std::string path;
    bool moveRecorded = false;
};

// Takes the copies a failed COPY or MOVE listed out of the index again,
// before any session gave one a UID: the sources stay as they were. A move's
// record goes with its copy; a copy the index cannot let go of now (it could
// not be saved) keeps its record, so that its move completes rather than leave
// the message in two places. A POP3 session holding the postbox lets go of
// them at its end; their records go at once, so the sources stay.
void takeBack(ServerContext& context, ImapMailbox& mailbox, const std::vector<InboxCopy>& made)
{
    if (made.empty())
        return;
    std::vector<std::string> paths;
    for (const InboxCopy& copy : made)
        paths.push_back(copy.path);
    std::vector<std::string> gone;
    bool deferred = false;
    {
        DirectoryGuard guard(context);
        deferred = mailbox.postbox().inSession();
        gone = unlistFromIndex(guard.directory(), mailbox.postbox(), paths, context.settings().mailboxPath);
    }
    for (const InboxCopy& copy : made)
        if (copy.moveRecorded && (deferred || std::find(gone.begin(), gone.end(), copy.path) != gone.end()))
            mailbox.folders().finishMoveIn(copy.path, false);
    context.notify(NotifyPostboxChanged, mailbox.postboxPtr());
}

// Why a source message cannot be read: an INBOX file gone went with an
// expunge elsewhere (a POP3 session's); anything else is a store failure.
const char* unreadableSource(const FileError& error, const MailFolder& from)
{
    return error.kind() == FileErrorKind::NotFound && from.isInbox() ? kExpungeIssued : kStoreFailed;
}

}  // namespace

std::uint32_t ImapSession::appendToInbox(const std::string& served, const std::string& flags, std::int64_t date)
{
    const Delivered delivered = deliverToPostbox(context_, mailbox_->postbox(), storedFromServed(served),
                                                 senderOf(served), [](const std::string&) {});
    if (delivered.refusal)
        return 0;
    const std::string& path = delivered.listed;
    mailbox_->syncInbox(context_, true);
    auto inbox = mailbox_->folders().folder(kInboxName);
    const std::uint32_t uid = inbox ? mailbox_->folders().uidOfFile(inbox->id, path) : 0;
    if (uid != 0 && !flags.empty())
        mailbox_->folders().changeFlags(inbox->id, {uid}, FlagChange::Replace, splitFlags(flags), std::nullopt);
    if (uid != 0)
        mailbox_->folders().setInternalDate(inbox->id, uid, date);
    return uid;
}

const char* ImapSession::moveIntoInbox(const MailFolder& from, const std::vector<std::uint32_t>& uids, bool move,
                                       std::vector<UidPair>& pairs)
{
    auto inbox = mailbox_->folders().folder(kInboxName);
    if (!inbox)
        return kStoreFailed;
    // A move out of a folder is recorded before the delivery lists its copy:
    // after a crash the message is in one of the two folders, never both.
    const bool recordMoves = move && !from.isInbox();
    std::vector<InboxCopy> made;
    {
        // Every copy is listed before any session gives one a UID or
        // completes its move, so that a failure takes them all back whole.
        const auto held = mailbox_->holdSyncs();
        const char* refusal = nullptr;
        try {
            for (std::uint32_t uid : uids) {
                auto message = mailbox_->folders().message(from.id, uid);
                if (!message)
                    continue;  // expunged meanwhile
                std::string served;
                try {
                    served = MailFolders::servedBytes(message->file);
                } catch (const FileError& error) {
                    refusal = unreadableSource(error, from);
                    break;
                }
                std::string recorded;
                const Delivered delivered = deliverToPostbox(
                    context_, mailbox_->postbox(), storedFromServed(served), senderOf(served),
                    [&](const std::string& path) {
                        if (recordMoves) {
                            mailbox_->folders().beginMoveIn(from.id, uid, path);
                            recorded = path;
                        }
                    });
                if (!delivered.listed.empty()) {
                    made.push_back({*message, delivered.listed, !recorded.empty()});
                } else if (!recorded.empty()) {
                    mailbox_->folders().finishMoveIn(recorded, false);
                }
                if (delivered.refusal) {
                    refusal = delivered.refusal;
                    break;
                }
            }
        } catch (const FileError& e) {
            context_.log(std::string(kLogSessionError) + ": " + e.what());
            refusal = e.kind() == FileErrorKind::DiskFull ? kInsufficientStorage : kStoreFailed;
        } catch (const std::exception& e) {
            context_.log(std::string(kLogSessionError) + ": " + e.what());
            refusal = kStoreFailed;
        }
        if (refusal) {
            takeBack(context_, *mailbox_, made);
            return refusal;
        }
    }
    // Now every copy gets its UID, and every move out of a folder completes.
    mailbox_->syncInbox(context_, true);
    std::vector<std::uint32_t> moved;
    for (const InboxCopy& copy : made) {
        const std::uint32_t newUid = mailbox_->folders().uidOfFile(inbox->id, copy.path);
        if (newUid == 0)
            continue;  // taken out again meanwhile (a POP3 session's DELE)
        // A recorded move gave the copy its flags with its UID.
        if (!copy.moveRecorded && !copy.source.flags.empty())
            mailbox_->folders().changeFlags(inbox->id, {newUid}, FlagChange::Replace, splitFlags(copy.source.flags),
                                            std::nullopt);
        mailbox_->folders().setInternalDate(inbox->id, newUid, copy.source.internalDate);  // kept, as by a copy
        pairs.push_back({copy.source.uid, newUid});
        moved.push_back(copy.source.uid);
    }
    // Out of INBOX into INBOX: the sources go once every copy is in.
    if (move && from.isInbox() && !moved.empty())
        mailbox_->unlist(context_, mailbox_->folders().expunge(from.id, moved));
    return nullptr;
}

}  // namespace postbox
