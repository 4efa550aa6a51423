#include "protocol/imap/imap_mailbox.h"

#include <cerrno>
#include <map>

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

void ImapMailbox::syncInbox(ServerContext& context, bool force)
{
    std::lock_guard sync(sync_);
    const std::uint64_t generation = context.postboxChanges.generation(postbox_.get());
    if (synced_ && !force && generation == syncedGeneration_)
        return;
    std::vector<ListedMail> listed;
    {
        DirectoryGuard guard(context);
        const std::string& folder = context.settings().mailboxPath;
        const bool held = postbox_->inSession();
        listed.reserve(postbox_->entries().size());
        for (const auto& entry : postbox_->entries()) {
            // What POP3 lists, and what a POP3 session marked but has not yet let go.
            const bool shown = entry.state == MailEntryState::Present ||
                               (held && entry.state == MailEntryState::MarkedDeleted);
            if (shown && isMailFileOf(folder, entry.mailFilePath))
                listed.push_back({entry.mailFilePath, entry.receivedTime});
        }
    }
    const std::vector<std::string> still = folders_.syncInbox(listed);
    synced_ = true;
    syncedGeneration_ = generation;
    if (!still.empty()) {
        std::vector<std::string> gone;
        {
            DirectoryGuard guard(context);
            gone = unlistFromIndex(guard.directory(), *postbox_, still, context.settings().mailboxPath);
        }
        if (!gone.empty()) {
            folders_.forgetUnlisted(gone);
            context.notify(NotifyPostboxChanged, postbox_);
        }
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
