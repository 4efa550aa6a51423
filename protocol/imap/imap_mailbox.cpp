#include "protocol/imap/imap_mailbox.h"

#include <cerrno>
#include <map>
#include <optional>

#include "core/server_context.h"
#include "platform/file_error.h"
#include "store/inbox_unlisting.h"
#include "store/mail_file_name.h"

namespace postbox {

namespace {

struct Shared {
    std::weak_ptr<Postbox> postbox;
    std::weak_ptr<ImapMailbox> mailbox;
};

std::mutex registryMutex;
std::map<const Postbox*, Shared> registry;

}  // namespace

ImapMailbox::ImapMailbox(std::shared_ptr<Postbox> postbox, const std::string& indexPath)
    : postbox_(std::move(postbox)), folders_(indexPath)
{
}

std::shared_ptr<ImapMailbox> ImapMailbox::of(const std::shared_ptr<Postbox>& postbox)
{
    std::lock_guard lock(registryMutex);
    for (auto it = registry.begin(); it != registry.end();)
        it = it->second.mailbox.expired() ? registry.erase(it) : std::next(it);
    Shared& shared = registry[postbox.get()];
    if (auto existing = shared.mailbox.lock(); existing && shared.postbox.lock() == postbox)
        return existing;
    auto made = std::make_shared<ImapMailbox>(postbox, postbox->indexPath());
    shared = Shared{postbox, made};
    return made;
}

namespace {

// Spreads an entry id over 64 bits, so that a sum of them tells sets apart.
std::uint64_t mixed(std::uint64_t id)
{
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

ImapMailbox::IndexSight ImapMailbox::look(ServerContext& context, const IndexSight& before,
                                          std::vector<ListedMail>& added, std::uint64_t& addedPrint,
                                          bool& sawBefore) const
{
    // Entries naming no mail file of the gateway count here too: they never
    // change, and only the new ones are looked at more closely.
    const std::string& folder = context.settings().mailboxPath;
    const bool held = postbox_->inSession();
    IndexSight now;
    sawBefore = before.newestId == 0;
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
        if (!sawBefore) {
            addedPrint += mixed(entry.id);
            if (isMailFileOf(folder, entry.mailFilePath))
                added.push_back({entry.mailFilePath, entry.receivedTime});
        }
    }
    return now;
}

std::vector<ListedMailRef> ImapMailbox::listedRefs(ServerContext& context) const
{
    const std::string& folder = context.settings().mailboxPath;
    const bool held = postbox_->inSession();
    std::vector<ListedMailRef> listed;
    listed.reserve(postbox_->entries().size());
    for (const auto& entry : postbox_->entries())
        if (shownByIndex(entry, held) && isMailFileOf(folder, entry.mailFilePath))
            listed.push_back({entry.mailFilePath, entry.receivedTime});
    return listed;
}

void ImapMailbox::syncInbox(ServerContext& context, bool force)
{
    std::lock_guard sync(sync_);
    const std::uint64_t generation = context.postboxChanges.generation(postbox_.get());
    if (synced_ && !force && generation == syncedGeneration_)
        return;
    std::vector<ListedMail> added;
    std::optional<InboxPlan> plan;
    IndexSight now;
    {
        DirectoryGuard guard(context);
        bool sawBefore = false;
        std::uint64_t addedPrint = 0;
        now = look(context, sight_, added, addedPrint, sawBefore);
        // Only the new entries at the head differ when the rest mixes as before.
        const bool incremental = synced_ && !unlistingPending_ && sawBefore &&
                                 now.listed == sight_.listed + added.size() && now.print == sight_.print + addedPrint;
        if (!incremental) {
            // The whole index against INBOX, its paths read in place while the lock holds them.
            std::vector<ListedMailRef> listed = listedRefs(context);
            plan = folders_.planInbox(listed);
        }
    }
    const std::vector<std::string> still = plan ? folders_.applyInbox(*plan) : folders_.takeInNewInbox(added);
    synced_ = true;
    syncedGeneration_ = generation;
    sight_ = now;
    unlistStill(context, still);
}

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
    if (gone.size() != paths.size())
        unlistingPending_ = true;
    if (!gone.empty())
        folders_.forgetUnlisted(gone);
    context.notify(NotifyPostboxChanged, postbox_);
}

std::string servedBytesOf(MailFolders& folders, std::int64_t folderId, std::uint32_t uid)
{
    auto message = folders.message(folderId, uid);
    if (!message)
        throw FileError(FileErrorKind::NotFound, ENOENT, "message " + std::to_string(uid) + " is gone");
    return MailFolders::servedBytes(message->file);
}

void ImapMailbox::announce(ServerContext& context)
{
    context.postboxChanges.wake(postbox_.get());
}

}  // namespace postbox
