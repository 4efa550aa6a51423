/*
 * Keeps a session's numbered picture of its folder and turns what differs in the store into
 * untagged IMAP lines. The constructor loads the rows; refresh then asks for changes above known_,
 * updates messages_ and appends the text to out. messages_ must stay ascending by UID, because
 * sequenceOf searches it by halves and lastUid reads its end. A message's place in it is its
 * sequence number, so a vanished message is only marked until reportExpunges may tell the client.
 */
#include "protocol/imap/imap_selected.h"

#include <algorithm>

#include "protocol/imap/imap_sequence_set.h"

namespace postbox {

const std::string& FlagText::empty()
{
    static const std::string none;
    return none;
}

std::string flagList(const std::string& flags)
{
    return "(" + flags + ")";
}

SelectedView::SelectedView(MailFolders& folders, const MailFolder& folder, bool readOnly)
    : folder_(folder), readOnly_(readOnly)
{
    // Read before the rows: a change committed while they load leaves this count behind, so the
    // next refresh looks again.
    seenChanges_ = folders.changeCount();
    messages_.reserve(folders.messageCount(folder.id));
    folders.forEachMessage(folder.id, [this](const MessageRow& row) {
        known_ = std::max(known_, row.modseq);
        messages_.push_back(
            ViewMessage{row.uid, false, false, row.modseq, row.internalDate, row.size, flagText(row.flags)});
    });
    known_ = std::max(known_, folder.highestModseq);
    takeRecent(folders, 0);
}

void SelectedView::takeRecent(MailFolders& folders, std::size_t first)
{
    if (first >= messages_.size())
        return;
    const std::uint32_t mark = readOnly_ ? folders.recentAbove(folder_) : folders.claimRecent(folder_, lastUid());
    // mark is a UID, and messages above it are recent. With UIDs 4, 7, 9 and mark 6, the walk from
    // the end marks 9 and 7 and stops at 4. The bound is tested before messages_[i] is read, so i
    // may wrap past 0 unharmed.
    for (std::size_t i = messages_.size(); i-- > first && messages_[i].uid > mark;) {
        ViewMessage& message = messages_[i];
        message.recent = true;
        message.flags = flagText(message.flags.text(), true);
        ++recent_;
    }
}

FlagText SelectedView::flagText(std::string_view text, bool recent)
{
    if (recent) {
        auto flags = splitFlags(std::string(text));
        flags.insert("\\Recent");
        return flagText(joinFlags(flags));
    }
    // Neighbours mostly share their flags: the last one answers without a lookup.
    if (lastFlags_.text() == text)
        return lastFlags_;
    auto it = flagTexts_.find(std::string(text));
    if (it == flagTexts_.end())
        it = flagTexts_.emplace(text).first;
    // Rehashing leaves the elements of an unordered_set where they are, and none is erased, so the
    // pointer holds as long as the view does. A FlagText made here must not outlive the view.
    lastFlags_ = FlagText(&*it);
    return lastFlags_;
}

ViewMessage SelectedView::viewOf(const FolderMessage& message)
{
    return ViewMessage{message.uid, false, false, message.modseq, message.internalDate,
                       message.size, flagText(message.flags)};
}

std::optional<std::uint32_t> SelectedView::sequenceOf(std::uint32_t uid) const
{
    // With UIDs 3, 8, 12, asking for 8 gives 2; asking for 9 lands on 12 and gives none. Messages
    // marked expunged but not yet reported still count.
    auto it = std::lower_bound(messages_.begin(), messages_.end(), uid,
                               [](const ViewMessage& m, std::uint32_t u) { return m.uid < u; });
    if (it == messages_.end() || it->uid != uid)
        return std::nullopt;
    return static_cast<std::uint32_t>(it - messages_.begin() + 1);
}

void SelectedView::learn(const FolderMessage& changed)
{
    // known_ stays as it is: raising it could skip another session's earlier change. refresh gets
    // this change back and drops it by the message's own modseq.
    if (auto seq = sequenceOf(changed.uid)) {
        ViewMessage& message = messages_[*seq - 1];
        message.flags = flagText(changed.flags, message.recent);
        message.modseq = changed.modseq;
    }
}

void SelectedView::refresh(MailFolders& folders, const RefreshMode& mode, std::string& out)
{
    const std::uint64_t changes = folders.changeCount();
    if (changes != seenChanges_) {
        seenChanges_ = changes;
        // One look at the folder: nothing that commits meanwhile is skipped.
        const FolderChanges news = folders.changesSince(folder_.id, known_);
        for (std::uint32_t uid : news.expunged) {
            if (auto seq = sequenceOf(uid)) {
                messages_[*seq - 1].expunged = true;
                expungesPending_ = true;
            }
        }
        std::size_t before = messages_.size();
        for (const auto& changed : news.changed) {
            // Appending keeps the order only if new messages come in ascending UID; one that is
            // below lastUid() and not in the view is passed over.
            if (changed.uid > lastUid()) {
                messages_.push_back(viewOf(changed));
                continue;
            }
            auto seq = sequenceOf(changed.uid);
            if (!seq)
                continue;
            ViewMessage& message = messages_[*seq - 1];
            if (message.modseq >= changed.modseq || message.expunged)
                continue;  // told already (this session's own change)
            message.flags = flagText(changed.flags, message.recent);
            message.modseq = changed.modseq;
            // Messages added in this pass are announced by EXISTS below, so no FETCH may name them
            // yet.
            if (*seq > before)
                continue;
            out += "* " + std::to_string(*seq) + " FETCH (UID " + std::to_string(message.uid) + " FLAGS " +
                   flagList(message.flags);
            if (mode.condstore)
                out += " MODSEQ (" + std::to_string(message.modseq) + ")";
            out += ")\r\n";
        }
        known_ = std::max(known_, news.highestModseq);
        const bool grew = messages_.size() != before;
        // Must run before reportExpunges, which removes entries and so shifts the index held in
        // before.
        takeRecent(folders, before);
        if (mode.allowExpunge && expungesPending_)
            reportExpunges(mode, out);
        if (grew) {
            // With 5 messages, one expunged and two new, this says 6 once the expunge was
            // reported, or 7 while it is held back.
            out += "* " + std::to_string(messages_.size()) + " EXISTS\r\n";
            out += "* " + std::to_string(recent_) + " RECENT\r\n";
        }
        return;
    }
    if (mode.allowExpunge && expungesPending_)
        reportExpunges(mode, out);
}

void SelectedView::reportExpunges(const RefreshMode& mode, std::string& out)
{
    expungesPending_ = false;
    if (mode.qresync) {
        std::vector<std::uint32_t> uids;
        for (const auto& message : messages_)
            if (message.expunged) {
                uids.push_back(message.uid);
                recent_ -= message.recent ? 1 : 0;
            }
        messages_.erase(std::remove_if(messages_.begin(), messages_.end(), [](const ViewMessage& m) { return m.expunged; }),
                        messages_.end());
        if (!uids.empty())
            out += "* VANISHED " + imap::compactNumbers(uids) + "\r\n";
        return;
    }
    // From the highest sequence number down, each number stays right for the client.
    for (std::size_t i = messages_.size(); i-- > 0;) {
        // With 2 and 5 gone the lines say 5, then 2; counting up, the second would have to be 4.
        if (!messages_[i].expunged)
            continue;
        out += "* " + std::to_string(i + 1) + " EXPUNGE\r\n";
        recent_ -= messages_[i].recent ? 1 : 0;
        messages_.erase(messages_.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace postbox
