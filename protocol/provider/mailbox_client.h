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
// the UIDL), its size as the server gives it, how this session names it
// (IMAP UID, POP3 message number), and whether the provider marks it deleted
// (IMAP \Deleted: gone in its webmail, not yet expunged).
struct ProviderMessage {
    std::string id;
    std::uint64_t size = 0;
    std::uint32_t key = 0;
    bool deleted = false;
};

// Where fetched messages go. begin gives the writer for the data that come
// next, announced as size bytes (a writer without a file when they cannot be
// stored); which message they are may be known only once they are read. Then
// one of: end, whether all the message's data arrived; refuse, they arrived
// but are not what was announced for it (why says how; it stays on the
// provider); drop, they belong to no message asked for, or came a second time.
class MessageSink {
public:
    virtual ~MessageSink() = default;
    virtual StoredFormWriter& begin(std::uint64_t size) = 0;
    virtual void end(const ProviderMessage& message, bool complete) = 0;
    virtual void refuse(const ProviderMessage& message, const std::string& why) = 0;
    virtual void drop() = 0;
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
    // Removes the messages from the mailbox (for POP3 at QUIT). False when the
    // session broke; a removal the server refuses counts in refused, error()
    // saying why, and the session goes on.
    virtual bool remove(const std::vector<ProviderMessage>& messages, std::size_t& refused) = 0;
    // The Return-Path and From fields of a message, not fetched whole; empty
    // when the server gives none. False when the session broke.
    virtual bool senderFields(const ProviderMessage& message, std::string& fields) = 0;
    // Whether the mailbox opened is where the provider files spam: special
    // use \Junk in the server's LIST, or, for a folder the server gives no
    // special use, named Junk or Spam. Known once open() succeeded.
    virtual bool junkFolder() const { return false; }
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
    // Whether the connection itself failed (closed, timed out, cut off or out
    // of step), rather than the server refusing a command.
    bool broken() const { return broken_; }

protected:
    std::string error_;
    bool broken_ = false;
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
