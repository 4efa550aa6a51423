/*
 * Gives the IMAP sessions of a postbox one shared object and keeps its INBOX in step with the
 * postbox index. A sync looks at the index under the directory lock, decides whether only new mail
 * at the head has to be taken in, and changes the folder state after that lock is given back. Mail
 * the folder state reports as still listed is then taken out of the index in a second, short hold
 * of the lock. Syncs and removals run one at a time under sync_, which is taken before the
 * directory lock.
 */
#include "protocol/imap/imap_mailbox.h"

#include <cerrno>
#include <map>

#include "core/server_context.h"
#include "platform/file.h"
#include "platform/file_error.h"
#include "store/inbox_unlisting.h"
#include "store/mail_file_name.h"

namespace postbox {

namespace {

// Both pointers are weak, so the registry keeps neither a postbox nor its folder state alive.
struct Shared {
    std::weak_ptr<Postbox> postbox;
    std::weak_ptr<ImapMailbox> mailbox;
};

std::mutex registryMutex;
// Guarded by registryMutex. The key is a bare address, which a later postbox may get again once
// the first is freed.
std::map<const Postbox*, Shared> registry;

}  // namespace

ImapMailbox::ImapMailbox(std::shared_ptr<Postbox> postbox, const std::string& indexPath)
    : postbox_(std::move(postbox)), folders_(indexPath)
{
}

std::shared_ptr<ImapMailbox> ImapMailbox::of(const std::shared_ptr<Postbox>& postbox)
{
    // Held while the object is made as well, so that two sessions logging in together cannot both
    // open the state of one postbox.
    std::lock_guard lock(registryMutex);
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.mailbox.expired() ? registry.erase(it) : std::next(it);
    Shared& shared = registry[postbox.get()];
    // The second test catches a reused address: an object made for a former postbox there must not
    // be handed out for the new one.
    if (auto existing = shared.mailbox.lock(); existing && shared.postbox.lock() == postbox)
        return existing;
    // If this throws, the entry just inserted has no mailbox, counts as expired and is swept by
    // the next call.
    auto made = std::make_shared<ImapMailbox>(postbox, postbox->indexPath());
    shared = Shared{postbox, made};
    return made;
}

namespace {

// Spreads an entry id over 64 bits, so that a sum of them tells sets apart.
std::uint64_t mixed(std::uint64_t id)
{
    // Plain sums would not do: ids 1 and 4 add up to the same as 2 and 3. The arithmetic wraps at
    // 64 bits, which is harmless as only equality is asked for.
    id += 0x9e3779b97f4a7c15ULL;
    id = (id ^ (id >> 30)) * 0xbf58476d1ce4e5b9ULL;
    id = (id ^ (id >> 27)) * 0x94d049bb133111ebULL;
    return id ^ (id >> 31);
}

// What POP3 lists, and what a POP3 session marked but has not yet let go.
bool shownByIndex(const MailEntry& entry, bool held)
{
    return entry.state == MailEntryState::Present || (held && entry.state == MailEntryState::MarkedDeleted);
}

}  // namespace

ImapMailbox::IndexSight ImapMailbox::look(ServerContext& context, const IndexSight& before, IndexSight& added,
                                          std::vector<ListedMail>& addedMail) const
{
    // Entries naming no mail file of the gateway count here too: they never
    // change, and only the new ones are looked at more closely.
    const std::string& folder = context.settings().mailboxPath;
    const bool held = postbox_->inSession();
    IndexSight now;
    // After an empty list there is no entry to look for, so nothing counts as added. If mail has
    // come since, the counts in syncInbox do not match and the whole index is compared.
    bool sawBefore = before.newestId == 0;
    const auto& entries = postbox_->entries();
    if (!entries.empty())
        now.newestId = entries.front().id;
    for (const auto& entry : entries) {
        if (!sawBefore && entry.id == before.newestId)
            sawBefore = true;
        if (!shownByIndex(entry, held))
            continue;
        now.print += mixed(entry.id);
        ++now.listed;
        // With 7 as the former newest and 9, 8, 7, 5 in the index now, 9 and 8 are the added ones.
        // Had 7 gone, the flag would stay false to the end and added.newestId would become 0,
        // which rules out the short way.
        if (!sawBefore) {
            added.print += mixed(entry.id);
            ++added.listed;
            if (isMailFileOf(folder, entry.mailFilePath))
                addedMail.push_back({entry.mailFilePath, entry.receivedTime});
        }
    }
    added.newestId = sawBefore ? before.newestId : 0;
    return now;
}

// Walks the entries twice, first to size the block and then to fill it; the directory lock has to
// be held across both so that they see the same list.
void ImapMailbox::copyListed(ServerContext& context, ListedCopy& copy) const
{
    // Every listed path is the mailbox folder and a name: the names go into
    // one block, so that the index is held only while they are copied.
    const std::string& folder = context.settings().mailboxPath;
    const bool held = postbox_->inSession();
    copy.prefix = joinPath(folder, "");
    const auto listed = [&](const MailEntry& entry) {
        return shownByIndex(entry, held) && isMailFileOf(folder, entry.mailFilePath);
    };
    std::size_t bytes = 0;
    std::size_t count = 0;
    for (const auto& entry : postbox_->entries()) {
        if (listed(entry)) {
            bytes += entry.mailFilePath.size() - copy.prefix.size();
            ++count;
        }
    }
    copy.names.reserve(bytes);  // never grows beyond: the views below stay good
    copy.mail.reserve(count);
    for (const auto& entry : postbox_->entries()) {
        if (!listed(entry))
            continue;
        const std::size_t at = copy.names.size();
        copy.names.append(entry.mailFilePath, copy.prefix.size());
        // The view refers to the characters in names, so a ListedCopy has to stay unmoved and its
        // names unchanged for as long as mail is used.
        copy.mail.push_back({std::string_view(copy.names).substr(at), entry.receivedTime});
    }
}

void ImapMailbox::syncInbox(ServerContext& context, bool force)
{
    std::lock_guard sync(sync_);
    // Read before the index is looked at: a change that comes in between is at worst looked at
    // twice. Read afterwards, it could be marked as synced without having been seen.
    const std::uint64_t generation = context.postboxChanges.generation(postbox_.get());
    if (synced_ && !force && generation == syncedGeneration_)
        return;
    std::vector<ListedMail> addedMail;
    ListedCopy whole;
    bool incremental = false;
    IndexSight now;
    {
        DirectoryGuard guard(context);
        IndexSight added;
        // With 3 entries listed before and 2 added, 5 must be listed now. If an old one went as
        // well there are 4, and the whole index is copied for comparison.
        now = look(context, sight_, added, addedMail);
        // Only the new entries at the head differ when the rest mixes as before.
        incremental = synced_ && !unlistingPending_ && added.newestId == sight_.newestId &&
                      now.listed == sight_.listed + added.listed && now.print == sight_.print + added.print;
        if (!incremental)
            copyListed(context, whole);
    }
    std::vector<std::string> still;
    if (incremental) {
        still = folders_.takeInNewInbox(addedMail);
    } else {
        InboxPlan plan = folders_.planInbox(whole.prefix, whole.mail);
        still = folders_.applyInbox(plan);
    }
    // Set only once the folder state has taken the changes; if that throws, the next call starts
    // again from the old sight.
    synced_ = true;
    syncedGeneration_ = generation;
    sight_ = now;
    unlistStill(context, still);
}

// Called with sync_ held and the directory lock free, as it takes that lock itself.
void ImapMailbox::unlistStill(ServerContext& context, const std::vector<std::string>& still)
{
    unlistingPending_ = false;
    if (still.empty())
        return;
    std::vector<std::string> gone;
    {
        DirectoryGuard guard(context);
        gone = unlistFromIndex(guard.directory(), *postbox_, still, context.settings().mailboxPath);
    }
    // Some entries could not be taken out yet. The flag bars the short way, so the next sync that
    // looks at the index compares all of it and tries them again.
    unlistingPending_ = gone.size() != still.size();
    if (!gone.empty()) {
        folders_.forgetUnlisted(gone);
        context.notify(NotifyPostboxChanged, postbox_);
    }
}

void ImapMailbox::unlist(ServerContext& context, const std::vector<std::string>& paths)
{
    if (paths.empty())
        return;
    std::lock_guard sync(sync_);
    std::vector<std::string> gone;
    {
        DirectoryGuard guard(context);
        gone = unlistFromIndex(guard.directory(), *postbox_, paths, context.settings().mailboxPath);
    }
    // Only raised here, not cleared: mail left over from an earlier call may still be waiting.
    // unlistStill works the flag out anew.
    if (gone.size() != paths.size())
        unlistingPending_ = true;
    if (!gone.empty())
        folders_.forgetUnlisted(gone);
    context.notify(NotifyPostboxChanged, postbox_);
}

std::string servedBytesOf(MailFolders& folders, std::int64_t folderId, std::uint32_t uid)
{
    auto message = folders.message(folderId, uid);
    // A message no longer in the folder is reported like a missing file, so callers have one kind
    // of error to handle.
    if (!message)
        throw FileError(FileErrorKind::NotFound, ENOENT, "message " + std::to_string(uid) + " is gone");
    return MailFolders::servedBytes(message->file);
}

void ImapMailbox::announce(ServerContext& context)
{
    context.postboxChanges.wake(postbox_.get());
}

}  // namespace postbox
