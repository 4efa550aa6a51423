// SELECT and EXAMINE (with CONDSTORE and QRESYNC), and the selected state's
// CHECK, CLOSE, UNSELECT, EXPUNGE and UID.

#include <algorithm>
#include <unordered_map>

#include "core/server_context.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_sequence_set.h"
#include "protocol/imap/imap_session.h"

namespace postbox {

using namespace imap;

namespace {

constexpr const char* kSystemFlags = "\\Answered \\Flagged \\Deleted \\Seen \\Draft";

// What a client that resynchronises tells of its cache.
struct Resync {
    std::uint32_t uidValidity = 0;
    std::uint64_t modseq = 0;
    std::optional<SequenceSet> knownUids;
};

}  // namespace

void ImapSession::onSelect(const std::string& tag, ImapArgs& args)
{
    select(tag, args, false);
}

void ImapSession::onExamine(const std::string& tag, ImapArgs& args)
{
    select(tag, args, true);
}

void ImapSession::select(const std::string& tag, ImapArgs& args, bool readOnly)
{
    auto name = args.astring();
    if (!name) {
        bad(tag, kSyntax);
        return;
    }
    std::optional<Resync> resync;
    if (const imap::Argument* parameters = args.list()) {
        for (std::size_t i = 0; i < parameters->items.size(); ++i) {
            const std::string word = parameters->items[i].upperAtom();
            if (word == "CONDSTORE") {
                condstore_ = true;
            } else if (word == "QRESYNC" && qresync_ && i + 1 < parameters->items.size() &&
                       parameters->items[i + 1].kind == imap::ArgumentKind::List) {
                ImapArgs values(parameters->items[++i].items);
                auto validity = values.number();
                auto modseq = values.number();
                if (!validity || !modseq) {
                    bad(tag, kSyntax);
                    return;
                }
                resync = Resync{static_cast<std::uint32_t>(*validity), *modseq, std::nullopt};
                if (auto known = values.atom())
                    resync->knownUids = SequenceSet::parse(*known);
            } else {
                bad(tag, kSyntax);
                return;
            }
        }
    }
    if (!args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    // Leaving the folder selected before, whether the new one opens or not.
    const bool wasSelected = selected_.has_value();
    selected_.reset();
    state_ = State::Authenticated;
    if (wasSelected && qresync_)
        untagged("OK [CLOSED] Previous folder closed");
    auto folder = openFolder(*name);
    if (!folder) {
        no(tag, kNoSuchFolder);
        return;
    }
    selected_.emplace(mailbox_->folders(), *folder, readOnly);
    state_ = State::Selected;

    std::set<std::string> keywords;
    std::optional<std::uint32_t> firstUnseen;
    const auto& messages = selected_->messages();
    // Each distinct flags text is looked at once; neighbours mostly share one.
    std::unordered_map<const std::string*, bool> seenOf;
    const std::string* last = nullptr;
    bool lastSeen = false;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::string& text = messages[i].flags;
        if (&text != last) {
            auto [it, added] = seenOf.try_emplace(&text, false);
            if (added) {
                const auto flags = splitFlags(text);
                for (const auto& flag : flags)
                    if (!flag.empty() && flag[0] != '\\')
                        keywords.insert(flag);
                it->second = flags.count("\\Seen") != 0;
            }
            last = &text;
            lastSeen = it->second;
        }
        if (!firstUnseen && !lastSeen)
            firstUnseen = static_cast<std::uint32_t>(i + 1);
    }
    std::string keywordText;
    for (const auto& keyword : keywords)
        keywordText += " " + keyword;
    untagged(std::string("FLAGS (") + kSystemFlags + keywordText + ")");
    untagged(std::string("OK [PERMANENTFLAGS (") + (readOnly ? "" : std::string(kSystemFlags) + keywordText + " \\*") +
             ")] Flags permitted");
    untagged(std::to_string(selected_->count()) + " EXISTS");
    untagged(std::to_string(selected_->recentCount()) + " RECENT");
    if (firstUnseen)
        untagged("OK [UNSEEN " + std::to_string(*firstUnseen) + "] First unseen");
    untagged("OK [UIDVALIDITY " + std::to_string(folder->uidValidity) + "] UIDs valid");
    untagged("OK [UIDNEXT " + std::to_string(folder->uidNext) + "] Predicted next UID");
    untagged("OK [HIGHESTMODSEQ " + std::to_string(selected_->highestModseq()) + "] Highest");
    if (resync && resync->uidValidity == folder->uidValidity) {
        std::vector<std::uint32_t> vanished;
        for (std::uint32_t uid : mailbox_->folders().expungedSince(folder->id, resync->modseq))
            if (!resync->knownUids || resync->knownUids->contains(uid, selected_->lastUid()))
                vanished.push_back(uid);
        if (!vanished.empty())
            untagged("VANISHED (EARLIER) " + compactNumbers(vanished));
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (messages[i].modseq > resync->modseq)
                untagged(std::to_string(i + 1) + " FETCH (UID " + std::to_string(messages[i].uid) + " FLAGS " +
                         flagList(messages[i].flags) + " MODSEQ (" + std::to_string(messages[i].modseq) + "))");
    }
    ok(tag, readOnly ? kReadOnly : kReadWrite);
}

void ImapSession::onCheck(const std::string& tag, ImapArgs&)
{
    refreshSelected(true);
    ok(tag);
}

void ImapSession::onClose(const std::string& tag, ImapArgs&)
{
    // The deleted messages go silently.
    if (!selected_->readOnly())
        expungeDeleted(std::nullopt);
    selected_.reset();
    state_ = State::Authenticated;
    ok(tag);
}

void ImapSession::onUnselect(const std::string& tag, ImapArgs&)
{
    selected_.reset();
    state_ = State::Authenticated;
    ok(tag);
}

void ImapSession::onExpunge(const std::string& tag, ImapArgs& args)
{
    if (!args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    if (selected_->readOnly()) {
        no(tag, kFolderReadOnly);
        return;
    }
    expungeDeleted(std::nullopt);
    refreshSelected(true);
    ok(tag);
}

void ImapSession::expungeDeleted(const std::optional<std::vector<std::uint32_t>>& only)
{
    const MailFolder& folder = selected_->folder();
    std::vector<std::uint32_t> uids;
    // The flags as the store has them now: another session may have set or
    // cleared \Deleted since this one looked.
    for (const auto& message : mailbox_->folders().messages(folder.id)) {
        if (!splitFlags(message.flags).count("\\Deleted"))
            continue;
        if (only && !std::binary_search(only->begin(), only->end(), message.uid))
            continue;
        uids.push_back(message.uid);
    }
    if (uids.empty())
        return;
    const std::vector<std::string> unlisted = mailbox_->folders().expunge(folder.id, uids);
    if (folder.isInbox())
        mailbox_->unlist(context_, unlisted);
    mailbox_->announce(context_);
}

std::optional<std::vector<std::uint32_t>> ImapSession::indexesOf(const std::string& text, bool byUid) const
{
    auto set = SequenceSet::parse(text);
    if (!set)
        return std::nullopt;
    const auto& messages = selected_->messages();
    std::vector<std::uint32_t> indexes;
    if (byUid) {
        const std::uint32_t last = selected_->lastUid();
        for (std::size_t i = 0; i < messages.size(); ++i)
            if (set->contains(messages[i].uid, last))
                indexes.push_back(static_cast<std::uint32_t>(i));
        return indexes;
    }
    // A message number beyond the folder is an error, unlike a UID.
    if (set->largestNumber() > selected_->count())
        return std::nullopt;
    set->forEach(selected_->count(), [&indexes](std::uint32_t n) { indexes.push_back(n - 1); });
    return indexes;
}

void ImapSession::onUid(const std::string& tag, ImapArgs& args)
{
    auto command = args.atom();
    if (!command) {
        bad(tag, kSyntax);
        return;
    }
    if (*command == "FETCH")
        fetch(tag, args, true);
    else if (*command == "STORE")
        store(tag, args, true);
    else if (*command == "COPY")
        copy(tag, args, true, false);
    else if (*command == "MOVE")
        copy(tag, args, true, true);
    else if (*command == "SEARCH")
        search(tag, args, true);
    else if (*command == "EXPUNGE") {
        auto set = args.atom();
        auto parsed = set ? SequenceSet::parse(*set) : std::nullopt;
        if (!parsed || !args.atEnd()) {
            bad(tag, kSyntax);
            return;
        }
        if (selected_->readOnly()) {
            no(tag, kFolderReadOnly);
            return;
        }
        std::vector<std::uint32_t> only;
        for (const auto& message : selected_->messages())
            if (parsed->contains(message.uid, selected_->lastUid()))
                only.push_back(message.uid);
        expungeDeleted(only);
        refreshSelected(true);
        ok(tag);
    } else {
        bad(tag, kUnknownCommand);
    }
}

}  // namespace postbox
