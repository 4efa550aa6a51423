// STORE and UID STORE, with UNCHANGEDSINCE.

#include <algorithm>

#include "protocol/imap/imap_flags.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_sequence_set.h"
#include "protocol/imap/imap_session.h"

namespace postbox {

using namespace imap;

// Carries out a STORE: it reads the arguments, has the folder store change the flags, and reports
// the outcome from the session's own view. Modifier, item, flags and sequence set are checked
// before anything is written, so a bad one changes no message. The view then learns the changed
// messages, the mailbox announces them, and the reply loop reads flags and mod-sequences back from
// the view. The tagged reply goes out last.
void ImapSession::store(const std::string& tag, ImapArgs& args, bool byUid)
{
    auto set = args.atom();
    std::optional<std::uint64_t> unchangedSince;
    if (const imap::Argument* modifiers = args.list()) {
        ImapArgs values(modifiers->items);
        auto word = values.atom();
        auto number = values.number();
        if (!word || *word != "UNCHANGEDSINCE" || !number || !values.atEnd()) {
            bad(tag, kSyntax);
            return;
        }
        unchangedSince = *number;
        // Stays set after this command; here it makes the replies below carry MODSEQ.
        condstore_ = true;
    }
    auto item = args.atom();
    std::vector<imap::Argument> flagItems;
    if (const imap::Argument* list = args.list())
        flagItems = list->items;
    else
        flagItems = args.rest();
    if (!set || !item) {
        bad(tag, kSyntax);
        return;
    }
    std::string what = *item;
    // The name must be longer than the suffix, so a bare ".SILENT" is not a silent form.
    // "+FLAGS.SILENT" has 13 characters and is cut to the 6 of "+FLAGS".
    const bool silent = what.size() > 7 && what.compare(what.size() - 7, 7, ".SILENT") == 0;
    if (silent)
        what.resize(what.size() - 7);
    FlagChange how = FlagChange::Replace;
    if (what == "+FLAGS")
        how = FlagChange::Add;
    else if (what == "-FLAGS")
        how = FlagChange::Remove;
    else if (what != "FLAGS") {
        bad(tag, kSyntax);
        return;
    }
    auto flags = storableFlags(flagItems);
    auto indexes = indexesOf(*set, byUid);
    if (!flags || !indexes) {
        bad(tag, flags ? kInvalidSequence : kSyntax);
        return;
    }
    if (selected_->readOnly()) {
        no(tag, kFolderReadOnly);
        return;
    }
    std::vector<std::uint32_t> uids;
    for (std::uint32_t index : *indexes)
        if (!selected_->messages()[index].expunged)
            uids.push_back(selected_->messages()[index].uid);
    const FlagUpdate update =
        mailbox_->folders().changeFlags(selected_->folder().id, uids, how, *flags, unchangedSince);
    // Must come before the reply loop, which takes flags and mod-sequence from the view and not
    // from update.
    for (const auto& changed : update.changed)
        selected_->learn(changed);
    if (!update.changed.empty())
        mailbox_->announce(context_);
    // Each message the command named, with its flags as they are now.
    for (std::uint32_t index : *indexes) {
        const ViewMessage& message = selected_->messages()[index];
        if (message.expunged || std::count(update.refused.begin(), update.refused.end(), message.uid))
            continue;
        const bool changed = std::any_of(update.changed.begin(), update.changed.end(),
                                         [&message](const FolderMessage& m) { return m.uid == message.uid; });
        // A silent command answers just for messages changed under UNCHANGEDSINCE, to give their
        // new mod-sequence without the flags: "3 FETCH (MODSEQ (12))".
        if (silent && !(changed && unchangedSince))
            continue;
        std::vector<std::string> items;
        if (!silent)
            items.push_back("FLAGS " + flagList(message.flags));
        if (byUid)
            items.push_back("UID " + std::to_string(message.uid));
        if (condstore_)
            items.push_back("MODSEQ (" + std::to_string(message.modseq) + ")");
        std::string line = std::to_string(index + 1) + " FETCH (";
        for (std::size_t i = 0; i < items.size(); ++i)
            line += (i ? " " : "") + items[i];
        untagged(line + ")");
    }
    // Kept after the loop, which still uses the indexes worked out before the change.
    refreshSelected(false);
    // Refused messages do not fail the command: the answer is OK, with a list of them by UID or by
    // sequence number, as the client named them.
    if (!update.refused.empty()) {
        std::vector<std::uint32_t> numbers;
        for (std::uint32_t uid : update.refused)
            numbers.push_back(byUid ? uid : *selected_->sequenceOf(uid));
        std::sort(numbers.begin(), numbers.end());
        ok(tag, "[MODIFIED " + compactNumbers(numbers) + "] Conditional STORE failed");
        return;
    }
    ok(tag);
}

}  // namespace postbox
