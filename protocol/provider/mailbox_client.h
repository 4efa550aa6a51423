#pragma once
// What the collector asks of a provider's mailbox, whatever its protocol: log
// in, list the messages with their ids and sizes, stream a batch of them into
// mail files, remove those stored here, wait for new mail where the server
// can tell, and log out. IMAP and POP3 each implement it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "protocol/provider/provider_channel.h"
#include "protocol/provider/provider_target.h"

namespace postbox {

// One message on the provider: its lasting id (IMAP "UIDVALIDITY.UID", POP3
// the UIDL), its size as the server gives it, and how this session names it
// (IMAP UID, POP3 message number).
struct ProviderMessage {
    std::string id;
    std::uint64_t size = 0;
    std::uint32_t key = 0;
};

// Where fetched messages go: begin gives the writer for one message's data
// (a writer without a file when it cannot be stored), end tells whether all
// its data arrived.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual StoredFormWriter& begin(const ProviderMessage& message) = 0;
    virtual void end(const ProviderMessage& message, bool complete) = 0;
};

class MailboxClient {
public:
    virtual ~MailboxClient() = default;
    // Greeting, TLS, login, mailbox. False, with error() saying why, when any failed.
    virtual bool open() = 0;
    // Each message of the mailbox in turn; false when the listing failed.
    virtual bool list(const std::function<void(ProviderMessage)>& visit) = 0;
    // Fetches the messages into the sink, the requests pipelined.
    virtual bool fetch(const std::vector<ProviderMessage>& messages, MessageSink& sink) = 0;
    // Removes the messages from the mailbox (for POP3, once the session ends well).
    virtual bool remove(const std::vector<ProviderMessage>& messages) = 0;
    // Whether the server can tell of new mail while the session stays open.
    virtual bool canWait() const { return false; }
    // Waits at most period for new mail, or until stopFd becomes readable;
    // true when some arrived. error() is set when the session failed.
    virtual bool waitForMail(std::chrono::milliseconds period, int stopFd)
    {
        (void)period;
        (void)stopFd;
        return false;
    }
    // Logs out; false when the server did not confirm.
    virtual bool close() = 0;

    const std::string& error() const { return error_; }

protected:
    std::string error_;
};

// Makes the client side of a TLS handshake for the target's host; none, with
// reason set, when it failed or the certificate is not trusted.
using ClientTlsStarter = std::function<std::unique_ptr<Transport>(int fd, std::string& reason)>;

struct MailboxConnection {
    std::unique_ptr<ProviderChannel> channel;
    ClientTlsStarter startTls;
};

std::unique_ptr<MailboxClient> makeImapClient(const ProviderTarget& target, const ProviderAccount& account,
                                              MailboxConnection connection);
std::unique_ptr<MailboxClient> makePop3Client(const ProviderTarget& target, const ProviderAccount& account,
                                              MailboxConnection connection);

}  // namespace postbox
