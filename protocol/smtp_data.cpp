// The DATA command: one message received into a new mail file, then linked
// into the postboxes its recipients name (smtp_delivery.cpp). The directory
// lock is taken to create the file and again to link it, never while the data
// arrive or a reply is sent. A message that does not end in "250 OK" leaves no
// mail file behind.

#include <exception>

#include "core/server_context.h"
#include "platform/group_sync.h"
#include "protocol/smtp.h"
#include "protocol/smtp_replies.h"
#include "store/mailfile.h"

namespace postbox {

using namespace smtp;

namespace {

// The mail file of a message not yet acknowledged: removed on every way out
// unless kept. A refusal removes it before it is told, so that whoever sees
// the refusal finds no file.
class PendingMailFile {
public:
    explicit PendingMailFile(std::string path) : path_(std::move(path)) {}
    ~PendingMailFile() { discard(); }
    PendingMailFile(const PendingMailFile&) = delete;
    PendingMailFile& operator=(const PendingMailFile&) = delete;
    void keep() { kept_ = true; }
    void discard()
    {
        if (!kept_)
            removeFile(path_);
        kept_ = true;
    }

private:
    std::string path_;
    bool kept_ = false;
};

// Whether the mailbox folder's file system has the room the options keep free.
bool hasRoom(const std::string& folder, std::uint64_t minFree)
{
    if (minFree == 0)
        return true;
    const auto available = availableSpace(folder);
    return !available || *available >= minFree;  // unknown: creating the file tells
}

}  // namespace

SmtpSession::Next SmtpSession::receiveMessage()
{
    const ServiceOptions& options = context_.options();
    std::optional<File> file;
    std::string path;
    std::string folder;
    bool room = true;
    {
        DirectoryGuard guard(context_);
        GatewaySettings& settings = context_.settings();
        folder = settings.mailboxPath;
        room = hasRoom(folder, options.minFreeSpace);
        if (room)
            path = createMailFile(folder, settings.nextMailFile, file);
    }
    if (!room) {
        context_.log(kLogNoStorage);
        return reply(kNoStorage);
    }
    if (path.empty()) {
        const bool sent = replyNow(kLocalError);
        context_.log(kLogCreateFailed);
        return sent ? Next::Continue : Next::End;
    }

    PendingMailFile pending(path);
    try {
        // Every reply queued so far goes with it: the client waits for it before it sends the data.
        if (!replyNow(kReadyForData))
            return Next::End;

        channel_.setTimeout(options.smtpDataTimeout);
        // A message in progress may finish during the shutdown grace.
        channel_.setInterrupt(context_.SessionsAbortEvent.fd());
        channel_.setDataLimits({options.maxMessageSize, options.smtpMinDataRate, options.smtpRateGrace});
        if (!channel_.receiveToFile(*file, kEndOfData)) {
            file.reset();
            pending.discard();
            return refuseData();
        }
        context_.log(kLogReceived + loggedArgument(sender_));
        // Once linked, a POP3 session may retrieve the message while its flush
        // is still under way: the content is final, so readers are let in.
        file->unlock();

        // The message and its links are on disk before anyone is told it arrived.
        auto mailFolder = folderSync(folder);
        const std::uint64_t folderTicket = mailFolder->ticket();
        bool stillListed = false;
        const bool linked = deliver({path, *file, std::move(mailFolder), folderTicket}, stillListed);
        file.reset();
        if (!linked) {
            // A postbox that could not be rewritten lists it still: the file stays with it.
            if (stillListed)
                pending.keep();
            else
                pending.discard();
            return reply(kLocalError);
        }
        pending.keep();
        sender_.clear();
    } catch (const std::exception&) {
        file.reset();
        pending.discard();
        context_.log(kLogSessionError);
        return reply(kLocalError);
    }
    return reply(kOk);
}

// Answers mail data that could not be taken; the caller has removed the mail file.
SmtpSession::Next SmtpSession::refuseData()
{
    const ChannelFailure failure = channel_.lastFailure();
    const std::string error = channel_.lastError();
    switch (failure) {
    case ChannelFailure::TooLarge:  // the end was read: the session goes on
        context_.log(kLogRefused + error);
        return reply(kTooLarge);
    case ChannelFailure::TooLargeUnended:
        context_.log(kLogRefused + error);
        replyNow(kTooLarge);
        return Next::End;
    case ChannelFailure::Stopped:  // the shutdown grace is over
        context_.log(kLogRefused + error);
        replyNow(kClosing);
        return Next::End;
    case ChannelFailure::TimedOut:
        context_.log(kLogTimedOut);
        break;
    default:
        context_.log(kLogRefused + error);
        break;
    }
    replyNow(kLocalError);
    return Next::End;
}

}  // namespace postbox
