// The DATA command: one message received into a new mail file, then linked
// into the postboxes its recipients name (MailDelivery). The directory lock is
// taken to create the file and again to link it, never while the data arrive
// or a reply is sent. A message that does not end in "250 OK" leaves no mail
// file behind, unless a postbox still lists it.

#include <ctime>
#include <exception>

#include "core/server_context.h"
#include "platform/socket.h"
#include "protocol/mail_delivery.h"
#include "protocol/smtp/smtp.h"
#include "protocol/smtp/smtp_replies.h"
#include "protocol/trace_fields.h"

namespace postbox {

using namespace smtp;

SmtpSession::Next SmtpSession::receiveMessage()
{
    const ServiceOptions& options = context_.options();
    MailDelivery delivery(context_);
    switch (delivery.begin()) {
    case MailDelivery::Start::Ready: break;
    case MailDelivery::Start::NoStorage: return reply(kNoStorage);
    case MailDelivery::Start::CreateFailed: return replyNow(kLocalError) ? Next::Continue : Next::End;
    }

    try {
        // The trace fields go on top, unless the bytes are kept exactly as received.
        if (options.traceFields)
            delivery.file().write(smtpTraceFields({sender_, helloName_, peerAddress(connection_.fd()).text,
                                                   extendedHello_, connection_.encrypted(), std::time(nullptr)},
                                                  traceHostName()));
        // Every reply queued so far goes with it: the client waits for it before it sends the data.
        if (!replyNow(kReadyForData))
            return Next::End;

        channel_.setTimeout(options.smtpDataTimeout);
        // A message in progress may finish during the shutdown grace.
        channel_.setInterrupt(context_.SessionsAbortEvent.fd());
        channel_.setDataLimits({options.maxMessageSize, options.smtpMinDataRate, options.smtpRateGrace});
        if (!channel_.receiveToFile(delivery.file(), kEndOfData)) {
            delivery.discard();
            return refuseData();
        }
    } catch (const std::exception&) {
        delivery.discard();
        context_.log(kLogSessionError);
        return reply(kLocalError);
    }
    if (delivery.deliver(sender_, recipients_) != DeliveryResult::Linked)
        return reply(kLocalError);
    recipients_.clear();
    sender_.clear();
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
    case ChannelFailure::FileWrite:  // the end was read too
        context_.log(kLogRefused + error);
        return reply(kLocalError);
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
