// Storing one message: its mail file made under the directory lock, then,
// once the caller has written it, linked into the postboxes of its
// recipients, all or nothing: a postbox that cannot list it refuses the whole
// message, so that the sender keeps it and tries again later. Under the
// directory lock the entries are added and their records written to the index
// logs; the lock is left while the mail file, its folder entry and the log
// records are flushed side by side, and deliveries of other sessions waiting
// at the same time share those flushes.

#include "protocol/mail_delivery.h"

#include <algorithm>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <unistd.h>

#include "core/server_context.h"
#include "platform/flush_pool.h"
#include "platform/group_sync.h"
#include "store/mailfile.h"

namespace postbox {

using namespace delivery;

namespace {

std::int32_t now()
{
    return static_cast<std::int32_t>(std::time(nullptr));
}

// Whether the mailbox folder's file system has the room the options keep free.
bool hasRoom(const std::string& folder, std::uint64_t minFree)
{
    if (minFree == 0)
        return true;
    const auto available = availableSpace(folder);
    return !available || *available >= minFree;  // unknown: creating the file tells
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

using Postboxes = std::vector<std::shared_ptr<Postbox>>;

// One delivery's links, from their making to their flush or their taking back.
class Linking {
public:
    Linking(ServerContext& context, const std::string& sender, const std::string& path)
        : context_(context), sender_(sender), path_(path)
    {
    }

    // The postboxes the message goes to, each once however many recipients
    // name it; the default once for all that name no postbox.
    // Empty (nothing to link) also when the default is missing; false when a
    // postbox cannot take entries.
    bool chooseTargets(PostboxDirectory& directory, const std::vector<std::string>& recipients)
    {
        bool toDefault = recipients.empty();
        for (const auto& recipient : recipients) {
            auto postbox = directory.findRecipient(postboxNameOf(recipient));
            if (!postbox || directory.isDefault(postbox.get()))
                toDefault = true;
            else if (std::find(targets_.begin(), targets_.end(), postbox) == targets_.end())
                targets_.push_back(std::move(postbox));
        }
        if (toDefault) {
            if (const auto& fallback = directory.defaultPostbox())
                targets_.push_back(fallback);
            else
                context_.log(kLogNoDefault + path_);
        }
        for (const auto& postbox : targets_) {
            if (!postbox->indexUsable()) {
                context_.log(kLogIndexUnusable + postbox->name());
                return false;
            }
        }
        return true;
    }

    // Every entry first, then each postbox's new entries into its log once:
    // the postboxes whose log takes them first, those whose index is rewritten
    // instead last, since an append can be cut back and a rewrite only undone
    // by another. False when a postbox could not take them; the links are then
    // taken back.
    bool link(bool& stillListed)
    {
        std::size_t attempted = 0;
        try {
            for (const auto& postbox : targets_) {
                auto& count = added_[postbox.get()];
                if (count == 0)
                    order_.push_back(postbox);
                postbox->addEntry(sender_, path_, now());
                ++count;
            }
            std::stable_partition(order_.begin(), order_.end(),
                                  [this](const auto& postbox) { return postbox->logTakes(added_[postbox.get()]); });
            for (; attempted < order_.size(); ++attempted) {
                std::optional<IndexLogCommit> commit;
                if (!logged(*order_[attempted], added_[order_[attempted].get()], commit)) {
                    context_.log(kLogIndexNotSaved + order_[attempted]->name());
                    break;
                }
                written_.push_back(std::move(commit));
            }
        } catch (...) {
            takeBack(attempted, stillListed);
            throw;
        }
        if (attempted == order_.size())
            return true;
        takeBack(attempted, stillListed);
        return false;
    }

    // The mail file's data, its name in the folder and every log record, at
    // once; a flush another delivery made meanwhile is not waited for again.
    bool flush(File& file, const std::shared_ptr<GroupSync>& folder, std::uint64_t folderTicket)
    {
        std::vector<std::function<int()>> flushes;
        auto shared = [&flushes](const std::shared_ptr<GroupSync>& target, std::uint64_t ticket) {
            if (target && !target->covers(ticket))
                flushes.push_back([target, ticket] { return target->syncThrough(ticket); });
        };
        shared(folder, folderTicket);
        for (const auto& commit : written_) {
            if (!commit)
                continue;  // that index was rewritten, durable already
            shared(commit->folder, commit->folderTicket);
            shared(commit->log->flusher(), commit->ticket);
        }
        flushes.push_back([fd = file.fd()] { return dataFlush(fd); });
        return flushTogether(std::move(flushes)) == 0;
    }

    void announce()
    {
        for (const auto& postbox : targets_)
            context_.notify(NotifyMailAdded, postbox, sender_);
    }

    // After a failed flush other sessions may have added entries in front, and
    // a POP3 session may number this message: its entries are taken out (or,
    // while a session holds the postbox and may point at them, become Deleted:
    // never offered, never saved) and each postbox is rewritten without them.
    // One that cannot be rewritten lists the message again, and its file stays.
    void unlistAfterFailedFlush(bool& stillListed)
    {
        for (const auto& postbox : order_) {
            auto& entries = postbox->entries();
            const bool erase = !postbox->inSession();
            std::vector<MailEntry> taken;
            std::vector<MailEntry*> marked;
            for (auto it = entries.begin(); it != entries.end();) {
                if (it->mailFilePath != path_ || it->state != MailEntryState::Present) {
                    ++it;
                } else if (erase) {
                    taken.push_back(std::move(*it));
                    it = entries.erase(it);
                } else {
                    it->state = MailEntryState::Deleted;
                    marked.push_back(&*it++);
                }
            }
            if (saved(*postbox)) {
                context_.notify(NotifyPostboxChanged, postbox);
                continue;
            }
            for (auto it = taken.rbegin(); it != taken.rend(); ++it)
                entries.push_front(std::move(*it));
            for (MailEntry* entry : marked)
                entry->state = MailEntryState::Present;
            for (std::size_t n = taken.size() + marked.size(); n > 0; --n)
                context_.notify(NotifyMailAdded, postbox, sender_);
            stillListed = true;
        }
    }

private:
    // Takes the links out again while the lock is still held since they were
    // added, so they are the first entries of their lists and the last records
    // of their logs. A log that took them is cut back to its length before the
    // delivery; an index rewritten with them is rewritten without. A postbox
    // that can be neither keeps its links, and the mail file stays with them:
    // nothing an index lists is ever lost.
    void takeBack(std::size_t attempted, bool& stillListed)
    {
        for (std::size_t i = 0; i < order_.size(); ++i) {
            const auto& postbox = order_[i];
            const std::size_t count = added_[postbox.get()];
            std::vector<MailEntry> taken;
            for (std::size_t n = count; n > 0 && !postbox->entries().empty(); --n) {
                taken.push_back(std::move(postbox->entries().front()));
                postbox->entries().pop_front();
            }
            if (i >= attempted || undone(*postbox, i, count)) {
                context_.notify(NotifyPostboxChanged, postbox);
                continue;
            }
            for (auto it = taken.rbegin(); it != taken.rend(); ++it)
                postbox->entries().push_front(std::move(*it));
            for (std::size_t n = taken.size(); n > 0; --n)
                context_.notify(NotifyMailAdded, postbox, sender_);
            stillListed = true;
        }
    }

    // Whether what the i-th postbox wrote for this delivery is gone from disk.
    bool undone(Postbox& postbox, std::size_t i, std::size_t count)
    {
        if (i < written_.size() && written_[i]) {
            try {
                if (postbox.cutBackLogged(*written_[i], count))
                    return true;
            } catch (const FileError&) {
            }
        }
        return saved(postbox);
    }

    ServerContext& context_;
    const std::string& sender_;
    const std::string& path_;
    Postboxes targets_;
    std::map<Postbox*, std::size_t> added_;  // entries added per postbox, at the front of its list
    Postboxes order_;                        // each postbox once, log appends before rewrites
    // What each postbox of order_ wrote, in that order: the log append to
    // wait for, or none when its index was rewritten.
    std::vector<std::optional<IndexLogCommit>> written_;
};

}  // namespace

MailDelivery::MailDelivery(ServerContext& context) : context_(context) {}

MailDelivery::~MailDelivery()
{
    discard();
}

void MailDelivery::discard()
{
    file_.reset();
    if (!keep_ && !adopted_ && !path_.empty())
        removeFile(path_);
    keep_ = true;
}

bool MailDelivery::adopt(const std::string& path)
{
    FileErrorKind error{};
    file_ = File::open(path, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file_)
        return false;
    path_ = path;
    folder_ = folderOf(path);
    adopted_ = true;
    return true;
}

MailDelivery::Start MailDelivery::begin()
{
    bool room = true;
    {
        DirectoryGuard guard(context_);
        GatewaySettings& settings = context_.settings();
        folder_ = settings.mailboxPath;
        room = hasRoom(folder_, context_.options().minFreeSpace);
        if (room)
            path_ = createMailFile(folder_, settings.nextMailFile, file_);
    }
    if (!room) {
        context_.log(kLogNoStorage);
        return Start::NoStorage;
    }
    if (path_.empty()) {
        file_.reset();
        context_.log(kLogCreateFailed);
        return Start::CreateFailed;
    }
    return Start::Ready;
}

DeliveryResult MailDelivery::deliver(const std::string& sender, const std::vector<std::string>& recipients)
{
    if (!file_ || keep_)
        return DeliveryResult::NotLinked;
    bool stillListed = false;
    bool linked = false;
    Linking linking(context_, sender, path_);
    bool ready = false;  // linked and logged, waiting for the flush
    try {
        context_.log(kLogReceived + loggedArgument(sender));
        // Once linked, a POP3 session may retrieve the message while its flush
        // is still under way: the content is final, so readers are let in.
        file_->unlock();

        // The message and its links are on disk before anyone is told it arrived.
        auto mailFolder = folderSync(folder_);
        const std::uint64_t folderTicket = mailFolder->ticket();
        {
            DirectoryGuard guard(context_);
            ready = linking.chooseTargets(guard.directory(), recipients) && linking.link(stillListed);
        }
        if (ready) {
            if (linking.flush(*file_, mailFolder, folderTicket)) {
                linked = true;
                linking.announce();
            } else {
                context_.log(kLogFailed);
                DirectoryGuard guard(context_);
                linking.unlistAfterFailedFlush(stillListed);
                ready = false;
            }
        }
    } catch (const std::exception&) {
        context_.log(kLogFailed);
        // Raised between the links and the answer: they come out again.
        if (ready && !linked) {
            try {
                DirectoryGuard guard(context_);
                linking.unlistAfterFailedFlush(stillListed);
            } catch (const std::exception&) {
                stillListed = true;  // in doubt: the file stays
            }
        }
    }
    file_.reset();
    if (linked) {
        keep_ = true;
        return DeliveryResult::Linked;
    }
    // A postbox that could not be rewritten lists it still: the file stays with it.
    keep_ = stillListed;
    discard();
    return stillListed ? DeliveryResult::StillListed : DeliveryResult::NotLinked;
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Where the path begins: just after the first "<" outside a quoted string,
// or the whole text when it has none (a bare address).
std::size_t pathStart(const std::string& text)
{
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quoted && c == '\\')
            ++i;
        else if (c == '"')
            quoted = !quoted;
        else if (!quoted && c == '<')
            return i + 1;
    }
    return 0;
}

}  // namespace

std::string postboxNameOf(const std::string& recipient)
{
    std::size_t at = pathStart(recipient);
    const std::size_t end = recipient.size();
    while (at < end && isBlank(recipient[at]))
        ++at;
    // A source route ("@relay1,@relay2:") names hosts, never the mailbox.
    if (at < end && recipient[at] == '@') {
        const std::size_t colon = recipient.find(':', at);
        const std::size_t close = recipient.find('>', at);
        if (colon == std::string::npos || (close != std::string::npos && close < colon))
            return {};
        at = colon + 1;
    }
    // The local part: up to the "@" of the domain, the closing ">" or a blank
    // outside quotes; quoted strings lose their quotes and escapes.
    std::string name;
    bool quoted = false;
    for (; at < end; ++at) {
        const char c = recipient[at];
        if (quoted) {
            if (c == '"')
                quoted = false;
            else if (c == '\\' && at + 1 < end)
                name += recipient[++at];
            else
                name += c;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '@' || c == '>' || isBlank(c)) {
            break;
        } else {
            name += c;
        }
    }
    return name;
}

}  // namespace postbox
