// APPEND, with a flag list and a date, answered with APPENDUID once the
// message is durable.

#include <ctime>

#include "core/server_context.h"
#include "platform/file.h"
#include "protocol/imap/imap_date.h"
#include "protocol/imap/imap_flags.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_session.h"
#include "store/stored_form.h"
#include "store/text.h"

namespace postbox {

using namespace imap;

void ImapSession::onAppend(const std::string& tag, ImapArgs& args)
{
    // A missing name is not refused at once: nothing is consumed, and the check after the message
    // literal answers with a syntax error.
    auto name = args.astring();
    std::set<std::string> flags;
    if (const imap::Argument* list = args.list()) {
        auto taken = storableFlags(list->items);
        if (!taken) {
            bad(tag, kSyntax);
            return;
        }
        flags = *taken;
    }
    std::int64_t date = static_cast<std::int64_t>(std::time(nullptr));
    const imap::Argument* next = args.peek();
    // The message must be a literal, so a quoted string here can only be the date. It is peeked at
    // and consumed only once it parses; without one the current time stands.
    if (next && next->kind == imap::ArgumentKind::Quoted) {
        auto parsed = imap::parseDateTime(next->text);
        if (!parsed) {
            bad(tag, kInvalidDate);
            return;
        }
        date = static_cast<std::int64_t>(parsed->moment);
        args.next();
    }
    const imap::Argument* message = args.next();
    if (!name || !message || message->kind != imap::ArgumentKind::Literal || !args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    // INBOX matches in any letter case, while other names are looked up as given.
    auto folder = mailbox_->folders().folder(upperCase(*name) == kInboxName ? std::string(kInboxName) : *name);
    if (!folder) {
        no(tag, kTryCreate);
        return;
    }
    const std::string flagText = joinFlags(flags);
    // A folder keeps the free space the options keep, as a delivery does.
    const std::uint64_t keepFree = context_.options().minFreeSpace;
    if (!folder->isInbox() && keepFree > 0) {
        const auto room = availableSpace(MailFolders::stateFolderOf(mailbox_->postbox().indexPath()));
        // With 100 MB to keep and a 5 MB message, less than 105 MB free is refused. If the free
        // space cannot be read, the append goes ahead.
        if (room && *room < keepFree + message->text.size()) {
            no(tag, kInsufficientStorage);
            return;
        }
    }
    std::uint32_t uid = 0;
    if (folder->isInbox())
        uid = appendToInbox(message->text, flagText, date);
    else
        uid = mailbox_->folders().append(folder->id, storedFromServed(message->text), flagText, date);
    if (uid == 0) {
        no(tag, kAppendFailed);
        return;
    }
    mailbox_->announce(context_);
    refreshSelected(true);
    // A folder with UIDVALIDITY 7 and new UID 42 answers "[APPENDUID 7 42] Appended".
    ok(tag, "[APPENDUID " + std::to_string(folder->uidValidity) + " " + std::to_string(uid) + "] Appended");
}

}  // namespace postbox
