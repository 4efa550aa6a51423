// The DATA command: one message received into a new mail file and linked into
// the postbox of every recipient that names one, or into the default postbox.

#include <ctime>
#include <exception>

#include "protocol/smtp.h"
#include "protocol/smtp_replies.h"
#include "core/server_context.h"
#include "store/mailfile.h"

namespace postbox {

using namespace smtp;

namespace {

std::int32_t now()
{
    return static_cast<std::int32_t>(std::time(nullptr));
}

// Links the message into one postbox and makes the link durable before the
// final reply. False when the postbox's index cannot take entries (damaged or
// held by another program): no entry, no notification.
// An index that cannot be saved gets its new entry taken out again: the client
// is told the message was refused, so the next save (at shutdown) must not
// bring it back.
bool linkInto(ServerContext& context, const std::shared_ptr<Postbox>& postbox, const std::string& sender,
              const std::string& mailFilePath)
{
    if (!postbox->addEntry(sender, mailFilePath, now())) {
        postbox->saveIndex();
        return false;
    }
    bool saved = false;
    try {
        saved = postbox->saveIndex();
    } catch (...) {
        postbox->entries().pop_front();  // the entry just added comes first
        throw;
    }
    if (!saved) {
        postbox->entries().pop_front();
        throw FileError(FileErrorKind::Generic, 0, "cannot save the index of " + postbox->name());
    }
    context.notify(NotifyMailAdded, postbox);
    return true;
}

}  // namespace

SmtpSession::Next SmtpSession::receiveMessage()
{
    DirectoryGuard guard(context_);
    GatewaySettings& settings = context_.settings();
    std::optional<File> file;
    const std::string path = createMailFile(settings.mailboxPath, settings.nextMailFile, file);
    if (path.empty()) {
        guard.release();
        const bool sent = sendReply(socket_, kLocalError, context_);
        context_.log(kLogCreateFailed);
        return sent ? Next::Continue : Next::End;
    }

    try {
        if (!sendReply(socket_, kReadyForData, context_)) {
            guard.release();
            file.reset();
            removeFile(path);
            return Next::End;
        }

        channel_.setTimeout(context_.options().smtpDataTimeout);
        if (!channel_.receiveToFile(*file, kEndOfData)) {
            const bool timedOut = channel_.lastFailure() == ChannelFailure::TimedOut;
            const std::string error = channel_.lastError();
            context_.log(timedOut ? std::string(kLogTimedOut) : kLogRefused + error);
            file.reset();  // the partly written file stays, linked to no postbox
            guard.release();
            sendReply(socket_, kLocalError, context_);
            return Next::End;
        }
        // The message is on disk before anyone is told it arrived.
        file->sync();
        file->close();
        syncFolder(settings.mailboxPath);
        context_.log(kLogReceived + sender_);

        deliver(guard.directory(), path);
        sender_.clear();
    } catch (const std::exception&) {
        context_.log(kLogSessionError);
        file.reset();
        guard.release();
        return reply(kLocalError);
    }
    const Next next = reply(kOk);
    guard.release();
    return next;
}

void SmtpSession::deliver(PostboxDirectory& directory, const std::string& mailFilePath)
{
    bool toDefault = recipients_.empty();
    while (!recipients_.empty()) {
        const std::string recipient = std::move(recipients_.front());
        recipients_.pop_front();
        auto postbox = directory.find(postboxNameOf(recipient));
        // A postbox whose index cannot take the message leaves it to the default
        // postbox, so that mail acknowledged with 250 is listed somewhere.
        if (!postbox || directory.isDefault(postbox.get()) || !linkInto(context_, postbox, sender_, mailFilePath))
            toDefault = true;
    }
    if (!toDefault)
        return;
    if (auto fallback = directory.defaultPostbox())
        linkInto(context_, fallback, sender_, mailFilePath);
    else
        context_.log(kLogNoDefault + mailFilePath);
}

}  // namespace postbox
