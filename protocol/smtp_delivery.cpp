// Linking a received message into the postboxes of its recipients, all or
// nothing: a postbox that cannot list it refuses the whole message, so that
// the sender keeps it and tries again later.

#include <ctime>
#include <map>
#include <vector>

#include "core/server_context.h"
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

}  // namespace

bool SmtpSession::deliver(PostboxDirectory& directory, const std::string& mailFilePath, bool& stillListed)
{
    stillListed = false;
    // One entry per recipient that names a postbox other than the default; the
    // default postbox gets the message once for all the others, or when there
    // is no recipient.
    std::vector<std::shared_ptr<Postbox>> targets;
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
            context_.log(kLogNoDefault + mailFilePath);
    }
    for (const auto& postbox : targets) {
        if (!postbox->indexUsable()) {
            context_.log(kLogIndexUnusable + postbox->name());
            return false;
        }
    }

    // Every entry first, then every index made durable once.
    std::map<Postbox*, std::size_t> added;  // entries added per postbox, at the front of its list
    std::vector<std::shared_ptr<Postbox>> order;
    for (const auto& postbox : targets) {
        postbox->addEntry(sender_, mailFilePath, now());
        if (added[postbox.get()]++ == 0)
            order.push_back(postbox);
    }
    std::size_t attempted = 0;
    for (; attempted < order.size(); ++attempted) {
        if (!saved(*order[attempted])) {
            context_.log(kLogIndexNotSaved + order[attempted]->name());
            break;
        }
    }
    if (attempted == order.size()) {
        for (const auto& postbox : targets)
            context_.notify(NotifyMailAdded, postbox);
        recipients_.clear();
        return true;
    }

    // Take the links out again. A failed save leaves the index file as it was,
    // so only the indexes saved before it list the message on disk; one of
    // them that cannot be saved again without it keeps its links, and the mail
    // file stays with them: nothing an index lists is ever lost.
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
            context_.notify(NotifyMailAdded, order[i]);
        stillListed = true;
    }
    return false;
}

}  // namespace postbox
