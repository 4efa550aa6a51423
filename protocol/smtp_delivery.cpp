// Linking a received message into the postboxes of its recipients, all or
// nothing: a postbox that cannot list it refuses the whole message, so that
// the sender keeps it and tries again later. Under the directory lock the
// entries are added and their records written to the index logs; the lock is
// left while the mail file, its folder entry and the log records are flushed
// side by side, and deliveries of other sessions waiting at the same time
// share those flushes.

#include <ctime>
#include <functional>
#include <map>
#include <unistd.h>
#include <vector>

#include "core/server_context.h"
#include "platform/flush_pool.h"
#include "platform/group_sync.h"
#include "protocol/smtp.h"
#include "protocol/smtp_replies.h"

namespace postbox {

using namespace smtp;

namespace {

std::int32_t now()
{
    return static_cast<std::int32_t>(std::time(nullptr));
}

// Saves a postbox's index; a failure, returned or raised, is false.
bool saved(Postbox& postbox)
{
    try {
        return postbox.saveIndex();
    } catch (const FileError&) {
        return false;
    }
}

// Appends a postbox's new entries to its log; a failure, returned or raised, is false.
bool logged(Postbox& postbox, std::size_t count, std::optional<IndexLogCommit>& commit)
{
    try {
        return postbox.logNewEntries(count, commit);
    } catch (const FileError&) {
        return false;
    }
}

int dataFlush(int fd)
{
    return ::fdatasync(fd) == 0 ? 0 : errno;
}

}  // namespace

bool SmtpSession::deliver(const ReceivedFile& received, bool& stillListed)
{
    stillListed = false;
    std::vector<std::shared_ptr<Postbox>> targets;
    std::map<Postbox*, std::size_t> added;  // entries added per postbox, at the front of its list
    std::vector<std::shared_ptr<Postbox>> order;
    std::vector<IndexLogCommit> commits;
    {
        DirectoryGuard guard(context_);
        PostboxDirectory& directory = guard.directory();
        // One entry per recipient that names a postbox other than the default;
        // the default postbox gets the message once for all the others, or
        // when there is no recipient.
        bool toDefault = recipients_.empty();
        for (const auto& recipient : recipients_) {
            auto postbox = directory.find(postboxNameOf(recipient));
            if (!postbox || directory.isDefault(postbox.get()))
                toDefault = true;
            else
                targets.push_back(std::move(postbox));
        }
        if (toDefault) {
            if (const auto& fallback = directory.defaultPostbox())
                targets.push_back(fallback);
            else
                context_.log(kLogNoDefault + received.path);
        }
        for (const auto& postbox : targets) {
            if (!postbox->indexUsable()) {
                context_.log(kLogIndexUnusable + postbox->name());
                return false;
            }
        }

        // Every entry first, then each postbox's new entries into its log once.
        for (const auto& postbox : targets) {
            postbox->addEntry(sender_, received.path, now());
            if (added[postbox.get()]++ == 0)
                order.push_back(postbox);
        }
        std::size_t attempted = 0;
        for (; attempted < order.size(); ++attempted) {
            std::optional<IndexLogCommit> commit;
            if (!logged(*order[attempted], added[order[attempted].get()], commit)) {
                context_.log(kLogIndexNotSaved + order[attempted]->name());
                break;
            }
            if (commit)
                commits.push_back(std::move(*commit));
        }
        if (attempted < order.size()) {
            takeBackLinks(order, added, attempted, stillListed);
            return false;
        }
    }

    // The mail file's data, its name in the folder and every log record, at
    // once; a flush another delivery made meanwhile is not waited for again.
    std::vector<std::function<int()>> flushes;
    auto shared = [&flushes](const std::shared_ptr<GroupSync>& target, std::uint64_t ticket) {
        if (target && !target->covers(ticket))
            flushes.push_back([target, ticket] { return target->syncThrough(ticket); });
    };
    shared(received.folder, received.folderTicket);
    for (const auto& commit : commits) {
        shared(commit.folder, commit.folderTicket);
        shared(commit.log->flusher(), commit.ticket);
    }
    flushes.push_back([fd = received.file.fd()] { return dataFlush(fd); });
    if (flushTogether(std::move(flushes)) == 0) {
        for (const auto& postbox : targets)
            context_.notify(NotifyMailAdded, postbox, sender_);
        recipients_.clear();
        return true;
    }
    context_.log(kLogSessionError);
    DirectoryGuard guard(context_);
    unlistAfterFailedFlush(order, received.path, stillListed);
    return false;
}

// Takes the links out again while the lock is still held since they were
// added, so they are the first entries of their lists. A postbox whose log
// took its records is rewritten without them; one that cannot be keeps its
// links, and the mail file stays with them: nothing an index lists is ever lost.
void SmtpSession::takeBackLinks(const std::vector<std::shared_ptr<Postbox>>& order,
                                std::map<Postbox*, std::size_t>& added, std::size_t attempted, bool& stillListed)
{
    for (std::size_t i = 0; i < order.size(); ++i) {
        Postbox& postbox = *order[i];
        std::vector<MailEntry> taken;
        for (std::size_t n = added[&postbox]; n > 0; --n) {
            taken.push_back(std::move(postbox.entries().front()));
            postbox.entries().pop_front();
        }
        if (i >= attempted || saved(postbox))
            continue;
        for (auto it = taken.rbegin(); it != taken.rend(); ++it)
            postbox.entries().push_front(std::move(*it));
        for (std::size_t n = added[&postbox]; n > 0; --n)
            context_.notify(NotifyMailAdded, order[i], sender_);
        stillListed = true;
    }
}

// After a failed flush other sessions may have added entries in front, and a
// POP3 session may number this message: its entries are taken out (or, while a
// session holds the postbox and may point at them, become Deleted: never
// offered, never saved) and each postbox is rewritten without them. One that
// cannot be rewritten lists the message again, and its file stays.
void SmtpSession::unlistAfterFailedFlush(const std::vector<std::shared_ptr<Postbox>>& order,
                                         const std::string& mailFilePath, bool& stillListed)
{
    for (const auto& postbox : order) {
        auto& entries = postbox->entries();
        const bool erase = !postbox->inSession();
        std::vector<MailEntry> taken;
        std::vector<MailEntry*> marked;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->mailFilePath != mailFilePath || it->state != MailEntryState::Present) {
                ++it;
            } else if (erase) {
                taken.push_back(std::move(*it));
                it = entries.erase(it);
            } else {
                it->state = MailEntryState::Deleted;
                marked.push_back(&*it++);
            }
        }
        if (saved(*postbox))
            continue;
        for (auto it = taken.rbegin(); it != taken.rend(); ++it)
            entries.push_front(std::move(*it));
        for (MailEntry* entry : marked)
            entry->state = MailEntryState::Present;
        for (std::size_t n = taken.size() + marked.size(); n > 0; --n)
            context_.notify(NotifyMailAdded, postbox, sender_);
        stillListed = true;
    }
}

}  // namespace postbox
