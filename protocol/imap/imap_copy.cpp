// COPY, MOVE and their UID forms, answered with COPYUID.

#include <algorithm>

#include "protocol/imap/imap_folder_name.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_sequence_set.h"
#include "protocol/imap/imap_session.h"
#include "store/text.h"

namespace postbox {

using namespace imap;

// Turns the set into indexes and those into UIDs, then takes one of two routes depending on
// whether the target is INBOX. Both fill from and to, which make the COPYUID answer.
void ImapSession::copy(const std::string& tag, ImapArgs& args, bool byUid, bool move)
{
    auto set = args.atom();
    auto name = args.astring();
    if (!set || !name || !args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    auto indexes = indexesOf(*set, byUid);
    if (!indexes) {
        bad(tag, kInvalidSequence);
        return;
    }
    // Only MOVE takes messages out of the source, so COPY is allowed from a folder opened
    // read-only.
    if (move && selected_->readOnly()) {
        no(tag, kFolderReadOnly);
        return;
    }
    auto target = mailbox_->folders().folder(upperCase(*name) == kInboxName ? std::string(kInboxName) : *name);
    if (!target) {
        no(tag, kTryCreate);
        return;
    }
    // Indexes are positions in this session's own message list; the store is addressed by UID.
    // Messages already marked expunged are passed over.
    std::vector<std::uint32_t> uids;
    for (std::uint32_t index : *indexes)
        if (!selected_->messages()[index].expunged)
            uids.push_back(selected_->messages()[index].uid);
    if (uids.empty()) {
        // Nothing named (or only what another session expunged).
        refreshSelected(move);
        ok(tag, byUid ? kNoMessages : kCompleted);
        return;
    }
    const MailFolder source = selected_->folder();
    std::vector<std::uint32_t> from;
    std::vector<std::uint32_t> to;
    if (target->isInbox()) {
        std::vector<UidPair> pairs;
        // A non-null result is the text of the refusal. The change is announced even then, before
        // the NO.
        if (const char* refusal = moveIntoInbox(source, uids, move, pairs)) {
            mailbox_->announce(context_);
            no(tag, refusal);
            return;
        }
        for (const UidPair& pair : pairs) {
            from.push_back(pair.from);
            to.push_back(pair.to);
        }
    } else {
        std::vector<std::string> unlisted;
        // The pairs returned, not the UIDs asked for, go into the answer, since some messages may
        // have gone in the meantime.
        for (const auto& pair : mailbox_->folders().copy(source.id, uids, target->id, move, &unlisted)) {
            from.push_back(pair.from);
            to.push_back(pair.to);
        }
        if (source.isInbox())
            mailbox_->unlist(context_, unlisted);
    }
    mailbox_->announce(context_);
    if (from.empty()) {
        // Every message named went meanwhile.
        refreshSelected(move);
        ok(tag, byUid ? kNoMessages : kCompleted);
        return;
    }
    // from and to were filled pair by pair, so the nth source UID belongs to the nth new one, as
    // COPYUID requires.
    const std::string copyUid = "[COPYUID " + std::to_string(target->uidValidity) + " " + compactNumbers(from) + " " +
                                compactNumbers(to) + "]";
    if (move) {
        // MOVE sends COPYUID in an untagged OK ahead of the refresh, so the client learns the new
        // UIDs before any expunge the refresh reports.
        untagged("OK " + copyUid + " Moved");
        refreshSelected(true);
        ok(tag);
        return;
    }
    refreshSelected(false);
    ok(tag, copyUid + " Copied");
}

}  // namespace postbox
