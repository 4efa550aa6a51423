// Messages that IMAP puts into INBOX (APPEND, COPY, MOVE): INBOX is the
// postbox index, so they arrive there by the one delivery step SMTP and the
// collector use, addressed to the postbox itself.

#include <algorithm>

#include "core/server_context.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_session.h"
#include "protocol/mail_delivery.h"
#include "store/stored_form.h"
#include "store/text.h"

namespace postbox {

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

// Delivers the stored bytes into the postbox; the new mail file's path, or
// empty when it was refused. before runs once the file is written and
// named, before the delivery lists it.
template <class Before>
std::string deliverToPostbox(ServerContext& context, Postbox& postbox, const std::string& stored,
                             const std::string& sender, Before before)
{
    MailDelivery delivery(context);
    if (delivery.begin() != MailDelivery::Start::Ready)
        return {};
    delivery.file().write(stored);
    before(delivery.path());
    const std::string path = delivery.path();
    if (delivery.deliver(sender, {postbox.name()}) != DeliveryResult::Linked)
        return {};
    return path;
}

}  // namespace

std::uint32_t ImapSession::appendToInbox(const std::string& served, const std::string& flags, std::int64_t date)
{
    const std::string path =
        deliverToPostbox(context_, mailbox_->postbox(), storedFromServed(served), senderOf(served), [](const std::string&) {});
    if (path.empty())
        return 0;
    mailbox_->syncInbox(context_, true);
    auto inbox = mailbox_->folders().folder(kInboxName);
    const std::uint32_t uid = inbox ? mailbox_->folders().uidOfFile(inbox->id, path) : 0;
    if (uid != 0 && !flags.empty())
        mailbox_->folders().changeFlags(inbox->id, {uid}, FlagChange::Replace, splitFlags(flags), std::nullopt);
    if (uid != 0)
        mailbox_->folders().setInternalDate(inbox->id, uid, date);
    return uid;
}

bool ImapSession::moveIntoInbox(const MailFolder& from, const std::vector<std::uint32_t>& uids, bool move,
                                std::vector<std::uint32_t>& newUids)
{
    auto inbox = mailbox_->folders().folder(kInboxName);
    if (!inbox)
        return false;
    for (std::uint32_t uid : uids) {
        auto message = mailbox_->folders().message(from.id, uid);
        if (!message)
            continue;
        const std::string served = MailFolders::servedBytes(message->file);
        // A move is recorded before the delivery lists the copy: after a
        // crash the message is in one of the two folders, never both.
        std::string started;
        const std::string path = deliverToPostbox(context_, mailbox_->postbox(), storedFromServed(served),
                                                  senderOf(served), [&](const std::string& path) {
                                                      if (move && !from.isInbox()) {
                                                          mailbox_->folders().beginMoveIn(from.id, uid, path);
                                                          started = path;
                                                      }
                                                  });
        if (!started.empty())
            mailbox_->folders().finishMoveIn(started, !path.empty());
        if (path.empty())
            return false;
        mailbox_->syncInbox(context_, true);
        const std::uint32_t newUid = mailbox_->folders().uidOfFile(inbox->id, path);
        if (newUid != 0 && !message->flags.empty())
            mailbox_->folders().changeFlags(inbox->id, {newUid}, FlagChange::Replace, splitFlags(message->flags),
                                            std::nullopt);
        if (newUid != 0)
            mailbox_->folders().setInternalDate(inbox->id, newUid, message->internalDate);  // kept, as by a copy
        newUids.push_back(newUid);
        if (move && from.isInbox()) {
            const std::vector<std::string> files = mailbox_->folders().expunge(from.id, {uid});
            mailbox_->unlist(context_, files);
        }
    }
    return true;
}

}  // namespace postbox
