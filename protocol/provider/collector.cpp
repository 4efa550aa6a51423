// One collection from the provider's mailbox over IMAP or POP3: connect (TLS
// at once, or after STARTTLS/STLS), log in, list, and fetch in batches. Each
// fetched message streams into a mail file made by MailDelivery; delivery
// threads flush it, record its id durably and link it into the postboxes its
// header names (deliveries side by side share their flushes), unless the same
// message, collected before under another id, is listed here still. Only once
// a batch is durably stored and listed here are its messages removed from the
// provider, and only those that are the messages stored. With --collect-every and a server that offers IDLE the session
// then stays open and collects again as soon as new mail is announced.

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <deque>
#include <mutex>
#include <thread>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/server_context.h"
#include "platform/group_sync.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "protocol/provider/client_connection.h"
#include "protocol/provider/collect_all.h"
#include "protocol/provider/collected_ids.h"
#include "protocol/provider/collected_store.h"
#include "protocol/provider/collector_log.h"
#include "protocol/provider/header_routing.h"
#include "protocol/provider/junk_delivery.h"
#include "protocol/provider/login_refusal.h"
#include "protocol/mail_delivery.h"
#include "protocol/trace_fields.h"
#include "protocol/provider/mailbox_client.h"
#include "protocol/provider/provider_target.h"

namespace postbox {

namespace {

// Messages fetched by one request to the server, and the most of them whose
// mail files are open at once.
constexpr std::size_t kBatchMessages = 64;
constexpr std::uint64_t kBatchBytes = 16ull << 20;
constexpr std::size_t kDeliveryThreads = 8;
// IDLE is renewed before servers end it (RFC 2177: at least every 29 minutes).
constexpr std::chrono::minutes kIdleRenewal{25};

const char* kindName(ProviderTarget::Kind kind)
{
    return kind == ProviderTarget::Kind::Imap ? "imap" : "pop3";
}

// Where the provider's spam goes: the mailbox is no Junk folder, or its
// messages go into the postboxes' Junk folders, or into their INBOX with $Junk.
enum class JunkRoute { None, Folder, Inbox };

// A fetched message on its way into the postboxes. Each copy the provider
// wrote (one per recipient of a catch-all mailbox, each with its own envelope
// fields) is a message of its own: a postbox serves the copy written for it.
struct Pending {
    ProviderMessage message;
    std::unique_ptr<MailDelivery> delivery;
    std::string sender;
    std::vector<std::string> recipients;
    std::uint64_t copyStart = 0;
    std::uint64_t copyHash = 0;
    std::uint64_t copyLength = 0;
    JunkRoute junk = JunkRoute::None;
};

// For the tests: a file named by POSTBOX_TEST_HOLD_BEFORE_LINKS (or
// POSTBOX_TEST_HOLD_BEFORE_CONFIRM) is made once a collected message's stored
// record is durable and before its links (or once it is linked and before
// its confirmation; for a Junk folder, before the appends or before their
// confirmation), and the delivery then waits for ever, so that a test can
// kill the gateway there.
void holdForTests(const char* variable)
{
    const char* const hold = std::getenv(variable);
    if (!hold || !*hold)
        return;
    if (const int fd = ::open(hold, O_WRONLY | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
        ::close(fd);
    while (true)
        ::pause();
}

// A transport together with the socket it runs on: the transport ends first.
class SocketOwningTransport : public Transport {
public:
    SocketOwningTransport(std::unique_ptr<Transport> inner, std::shared_ptr<Socket> socket)
        : Transport(inner->fd()), socket_(std::move(socket)), inner_(std::move(inner))
    {
    }
    bool encrypted() const override { return inner_->encrypted(); }
    ReceiveStatus receive(char* data, std::size_t size, std::chrono::milliseconds wait, int interruptFd,
                          std::size_t& received, std::string& error) override
    {
        return inner_->receive(data, size, wait, interruptFd, received, error);
    }
    bool send(const void* data, std::size_t size, bool moreFollows, int interruptFd, std::string& error) override
    {
        return inner_->send(data, size, moreFollows, interruptFd, error);
    }

private:
    std::shared_ptr<Socket> socket_;  // declared first, so destroyed last
    std::unique_ptr<Transport> inner_;
};

// Delivery threads: each links one message at a time; their flushes overlap.
class DeliveryPool {
public:
    DeliveryPool(ServerContext& context, CollectedIds& ids, CollectionCounts& counts)
        : context_(context), ids_(ids), counts_(counts)
    {
        for (std::size_t i = 0; i < kDeliveryThreads; ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~DeliveryPool()
    {
        {
            std::lock_guard lock(mutex_);
            ending_ = true;
        }
        ready_.notify_all();
        for (auto& thread : threads_)
            thread.join();
    }
    DeliveryPool(const DeliveryPool&) = delete;
    DeliveryPool& operator=(const DeliveryPool&) = delete;

    void submit(Pending pending)
    {
        std::unique_lock lock(mutex_);
        space_.wait(lock, [this] { return queue_.size() + busy_ < kBatchMessages; });
        queue_.push_back(std::move(pending));
        ready_.notify_one();
    }
    // Waits until every message submitted is delivered or refused; hands out
    // those that are listed here.
    std::vector<ProviderMessage> drain()
    {
        std::unique_lock lock(mutex_);
        idle_.wait(lock, [this] { return queue_.empty() && busy_ == 0; });
        return std::exchange(linked_, {});
    }

private:
    void work()
    {
        while (true) {
            Pending pending;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [this] { return ending_ || !queue_.empty(); });
                if (queue_.empty())
                    return;
                pending = std::move(queue_.front());
                queue_.pop_front();
                ++busy_;
            }
            const bool linked = deliver(pending);
            std::lock_guard lock(mutex_);
            --busy_;
            if (linked)
                linked_.push_back(pending.message);
            space_.notify_one();
            if (queue_.empty() && busy_ == 0)
                idle_.notify_all();
        }
    }

    // The mail file and then the id record are on disk before any link is
    // made: a crash can never leave a listed message whose id is unknown
    // here, nor a record whose file a crash took (a record's file that is
    // gone was taken by a reader).
    bool deliver(Pending& pending)
    {
        CollectedIds::Stored stored;
        stored.mailFile = pending.delivery->path();
        stored.start = pending.copyStart;
        stored.length = pending.copyStart + pending.copyLength;
        stored.hash = pending.copyHash;
        stored.size = pending.message.size;
        try {
            // Its data and its name in the folder (a flush shared with the other deliveries).
            auto folder = folderSync(folderOf(stored.mailFile));
            const std::uint64_t named = folder->ticket();
            if (::fdatasync(pending.delivery->file().fd()) != 0 || folder->syncThrough(named) != 0) {
                counts_.left(kLeftStoreFailed);
                return false;  // the delivery's destructor removes the file
            }
            std::optional<CollectedIds::Stored> earlier = storedBefore(stored);
            if (!earlier && pending.junk == JunkRoute::Folder)
                earlier = junkCopyHere(context_, ids_.sameContent(stored.length, stored.hash));
            if (!earlier && pending.junk == JunkRoute::Folder)
                return deliverJunk(pending, stored);
            if (earlier) {
                // The same message, collected before and listed here still
                // (a new UIDVALIDITY, another name of the server, another
                // protocol): recorded as collected, not stored again.
                earlier->size = stored.size;
                if (ids_.syncThrough(ids_.recordStored(pending.message.id, *earlier)) != 0) {
                    counts_.left(kLeftStoreFailed);
                    return false;
                }
                ids_.recordConfirmed(pending.message.id);
                counts_.collectedAll(1);
                return true;
            }
            {
                DirectoryGuard guard(context_);
                stored.postboxes = targetPostboxes(guard.directory(), pending.recipients);
            }
            if (ids_.syncThrough(ids_.recordStored(pending.message.id, stored)) != 0) {
                pending.delivery->discard();
                ids_.recordTakenBack(pending.message.id);
                counts_.left(kLeftStoreFailed);
                return false;
            }
        } catch (const FileError&) {
            counts_.left(kLeftStoreFailed);
            return false;
        }
        holdForTests("POSTBOX_TEST_HOLD_BEFORE_LINKS");
        const std::string& id = pending.message.id;
        const auto linked = [this, &id] {
            try {
                ids_.recordLinked(id);
            } catch (const FileError&) {
                // Without it a crash before the confirmation links it again where it is missing.
            }
        };
        if (pending.delivery->deliver(pending.sender, pending.recipients, linked) != DeliveryResult::Linked) {
            // Taken back: listed nowhere, the file gone (a failure that left it
            // listed keeps the record open, and the listing settles it).
            if (::access(stored.mailFile.c_str(), F_OK) != 0)
                ids_.recordTakenBack(pending.message.id);
            counts_.left(kLeftStoreFailed);
            return false;
        }
        holdForTests("POSTBOX_TEST_HOLD_BEFORE_CONFIRM");
        try {
            ids_.recordConfirmed(pending.message.id);
        } catch (const FileError&) {
            // The stored record and the listing still say it is here.
        }
        if (pending.junk == JunkRoute::Inbox)
            markInboxJunk(context_, stored.mailFile, stored.postboxes);
        counts_.collectedAll(1);
        return true;
    }

    // Into the Junk folders (junk_delivery.h); the mail file only carried it here.
    bool deliverJunk(Pending& pending, CollectedIds::Stored& stored)
    {
        if (!deliverToJunkFolders(context_, ids_, pending.message.id, stored, pending.recipients, pending.sender,
                                  openJunk_, holdForTests)) {
            counts_.left(kLeftStoreFailed);
            return false;
        }
        pending.delivery->discard();
        counts_.collectedAll(1);
        return true;
    }

    // The record of a message collected before from this account whose mail
    // file is listed here and holds the same bytes as this one.
    std::optional<CollectedIds::Stored> storedBefore(const CollectedIds::Stored& fetched)
    {
        auto candidates = ids_.sameContent(fetched.length, fetched.hash);
        if (candidates.empty())
            return std::nullopt;
        DirectoryGuard guard(context_);
        StoredSettler listing(guard.directory());
        for (auto& candidate : candidates) {
            if (candidate.junk)
                continue;  // went into Junk folders: junkCopyHere looks there
            // Recorded with the postboxes that list it now: one whose reader
            // deleted it is not given it again when the record is settled.
            candidate.postboxes = listing.listers(candidate.mailFile);
            if (candidate.mailFile != fetched.mailFile && !candidate.postboxes.empty() &&
                sameCopy(candidate.mailFile, 0, fetched.mailFile, 0, fetched.length))
                return std::move(candidate);
        }
        return std::nullopt;
    }

    ServerContext& context_;
    CollectedIds& ids_;
    CollectionCounts& counts_;
    std::mutex mutex_;
    std::condition_variable ready_, space_, idle_;
    std::deque<Pending> queue_;
    std::size_t busy_ = 0;
    bool ending_ = false;
    std::vector<ProviderMessage> linked_;
    OpenJunkFolders openJunk_;  // before the threads: they end first
    std::vector<std::thread> threads_;
};

// Hands each fetched message to a MailDelivery and then to the pool.
class CollectSink : public MessageSink {
public:
    CollectSink(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account,
                DeliveryPool& pool, CollectionCounts& counts, JunkRoute junk)
        : context_(context), target_(target), account_(account), pool_(pool), counts_(counts), junk_(junk)
    {
        DirectoryGuard guard(context_);
        folder_ = context_.settings().mailboxPath;
    }

    StoredFormWriter& begin(std::uint64_t size) override
    {
        writer_.reset();
        announced_ = size;
        delivery_ = std::make_unique<MailDelivery>(context_);
        const auto start = noRoom_ ? MailDelivery::Start::NoStorage : delivery_->begin();
        const bool stuffed = target_.kind == ProviderTarget::Kind::Pop3;
        if (start != MailDelivery::Start::Ready) {
            if (start == MailDelivery::Start::NoStorage)
                noRoom_ = true;
            delivery_.reset();
            writer_.emplace(nullptr, stuffed);
        } else {
            writeCollectedTrace(delivery_->file(), context_, target_);
            writer_.emplace(&delivery_->file(), stuffed);
        }
        // The limits hold while the data arrive, whatever the listing said.
        const std::uint64_t minFree = context_.options().minFreeSpace;
        StoredFormWriter::Limits limits;
        limits.maxSize = context_.options().maxMessageSize;
        if (minFree != 0)
            limits.room = [folder = folder_, minFree] {
                const auto available = availableSpace(folder);
                return !available || *available >= minFree;
            };
        writer_->setLimits(std::move(limits));
        return *writer_;
    }

    void end(const ProviderMessage& message, bool complete) override
    {
        ++handled_;
        auto delivery = std::move(delivery_);
        if (writer_->tooLarge()) {
            counts_.left(kLeftTooLarge);
            ProviderMessage large = message;
            large.size = std::max(message.size, announced_);
            tooLarge_.push_back(std::move(large));
            return;  // the delivery's destructor removes the part received
        }
        if (writer_->noRoom()) {
            context_.log(delivery::kLogNoStorage);
            noRoom_ = true;
            counts_.failed(kLeftNoRoom);
            return;
        }
        if (complete && !delivery) {
            counts_.failed(noRoom_ ? kLeftNoRoom : kLeftStoreFailed);
            return;
        }
        if (!complete) {
            counts_.left(kLeftNotFetched);
            return;
        }
        Pending pending;
        try {
            writer_->finish();
            const HeaderRoute route = routeHeaderBlock(readHeaderBlock(delivery->path()), account_.name);
            pending.sender = route.sender;
            if (!account_.postbox.empty())
                pending.recipients = {account_.postbox};  // the postbox names serve as recipients
            else if (!target_.routeDefault)
                pending.recipients = route.recipients;
        } catch (const std::exception&) {
            counts_.failed(kLeftStoreFailed);
            return;
        }
        pending.message = message;
        pending.junk = junk_;
        pending.copyStart = delivery->file().length() - writer_->copyLength();  // after the trace field
        pending.copyHash = writer_->copyHash();
        pending.copyLength = writer_->copyLength();
        pending.delivery = std::move(delivery);
        held_.push_back(std::move(pending));
    }

    void refuse(const ProviderMessage& message, const std::string& why) override
    {
        if (writer_->tooLarge())
            return end(message, false);  // too large is the reason that counts
        ++handled_;
        delivery_.reset();
        context_.log(kLogWrongSizePrefix + target_.host + ": message " + message.id + ": " + why);
        counts_.left(kLeftWrongSize);
    }

    void drop() override { delivery_.reset(); }

    // Hands the batch's messages to the delivery threads.
    void release()
    {
        for (auto& pending : held_)
            pool_.submit(std::move(pending));
        held_.clear();
    }

    bool noRoom() const { return noRoom_; }
    // Messages whose data came to an end, whole or not, since the last call.
    std::size_t takeHandled() { return std::exchange(handled_, 0); }
    // Messages found too large while their data arrived, since the last call.
    std::vector<ProviderMessage> takeTooLarge() { return std::exchange(tooLarge_, {}); }

private:
    ServerContext& context_;
    const ProviderTarget& target_;
    const ProviderAccount& account_;
    DeliveryPool& pool_;
    CollectionCounts& counts_;
    const JunkRoute junk_;
    std::unique_ptr<MailDelivery> delivery_;
    std::optional<StoredFormWriter> writer_;
    std::vector<Pending> held_;
    std::vector<ProviderMessage> tooLarge_;
    std::string folder_;
    std::uint64_t announced_ = 0;
    std::size_t handled_ = 0;
    bool noRoom_ = false;
};

// Whether a message left as too large is named for the first time in this
// process: it is named once, not at every collection.
bool firstNaming(const std::string& key)
{
    static std::mutex mutex;
    static std::unordered_set<std::string> named;
    std::lock_guard lock(mutex);
    return named.insert(key).second;
}

// The wait before the next attempt to reach a server that dropped an IDLE
// session: 1 s, doubling to at most a minute.
class Backoff {
public:
    std::chrono::milliseconds next()
    {
        const auto wait = wait_;
        wait_ = std::min<std::chrono::milliseconds>(wait_ * 2, kLongest);
        return wait;
    }
    void reset() { wait_ = kFirst; }

private:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kLongest{60000};
    std::chrono::milliseconds wait_ = kFirst;
};

class Collection {
public:
    Collection(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account)
        : context_(context), target_(target), account_(account)
    {
    }

    bool run();

private:
    // A session logged in and with its mailbox open; none when it failed,
    // the reason in why and whether the server refused (rather than the
    // connection failing) in refusedBy.
    std::unique_ptr<MailboxClient> connect(std::string& why, bool& refusedBy);
    // One pass over the mailbox; false when the session failed.
    bool collectOnce(MailboxClient& client, CollectedIds& ids);
    // With a period and a server that tells of new mail: the session stays
    // open until the period ends, collecting as mail comes; a dropped session
    // is taken up again after a short back-off. False when it ended in failure.
    bool stayOpen(std::unique_ptr<MailboxClient>& client, CollectedIds& ids, std::chrono::milliseconds period);
    // Logs out while the connection holds (a POP3 server applies its DELEs only then).
    bool finish(MailboxClient& client, bool ok, CollectedIds* ids = nullptr);
    void nameTooLarge(MailboxClient& client, const ProviderMessage& message);
    std::unique_ptr<CollectedIds> loadIds();
    void forgetRemoved(CollectedIds& ids);
    void noteRemoved(const std::vector<ProviderMessage>& messages)
    {
        for (const auto& message : messages)
            removed_.push_back(message.id);
    }
    bool fail(const std::string& reason)
    {
        context_.log(kLogCollectFailedPrefix + target_.host + labelled(": ") + reason, LogLevel::Warning);
        if (failure_.empty())
            failure_ = reason;
        noteOutcome("failed: " + failure_);
        return false;
    }
    // A separator, after the account's name where the gateway collects several.
    std::string labelled(const char* separator) const
    {
        return account_.label.empty() ? separator : " for " + account_.label + separator;
    }
    void logSummary(const CollectionCounts& counts)
    {
        context_.log((account_.label.empty() ? std::string() : account_.label + ": ") + counts.summary());
        // A pass that failed keeps its failure first in the outcome.
        noteOutcome(failure_.empty() ? counts.summary() : "failed: " + failure_ + " (" + counts.summary() + ")");
        failure_.clear();
    }
    void noteOutcome(std::string outcome)
    {
        if (!account_.mailServer.empty())
            context_.noteCollection(account_.mailServer, account_.name, std::move(outcome));
    }

    ServerContext& context_;
    const ProviderTarget& target_;
    const ProviderAccount& account_;
    std::vector<std::string> removed_;  // ids the session asked the server to remove
    bool removalRefusalLogged_ = false;
    std::string failure_;  // the first failure of the pass, for its outcome
};

// Whether the account is still in the list as it was when its collection began.
bool stillCollected(const ServerContext& context, const ProviderAccount& account)
{
    if (account.mailServer.empty())
        return true;
    for (const ProviderEntry& entry : context.collectingAccounts())
        if (entry.mailServer == account.mailServer && entry.hostName == account.name)
            return true;
    return false;
}

std::string withTrustHint(std::string reason)
{
    if (reason.rfind("certificate", 0) == 0 || reason.rfind("no server certificate", 0) == 0)
        reason += kLogTrustHint;
    return reason;
}

std::unique_ptr<MailboxClient> Collection::connect(std::string& why, bool& refusedBy)
{
    refusedBy = false;
    removalRefusalLogged_ = false;
    removed_.clear();  // a session that broke off never confirmed its removals
    const int interrupt = context_.SessionsAbortEvent.fd();
    int code = 0;
    auto socket = connectTo(target_.host, target_.port, context_.options().fingerConnectTimeout, code, interrupt);
    if (!socket) {
        why = connectErrorText(code);
        return nullptr;
    }
    std::shared_ptr<TlsContext> tls;
    if (!target_.plain) {
        tls = TlsContext::client({account_.caFile, account_.fingerprintSha256}, why);
        if (!tls) {
            refusedBy = true;
            return nullptr;
        }
    }
    auto socketHolder = std::make_shared<Socket>(std::move(*socket));
    const int fd = socketHolder->fd();
    const std::string host = target_.host;
    const auto stall = context_.options().fingerReadTimeout;
    // Every transport keeps the socket open for as long as it lives, and is
    // gone before the socket closes: a TLS session's closing alert must never
    // reach a descriptor the process has given to another connection since.
    ClientTlsStarter starter = [tls, host, stall, interrupt, socketHolder](int socketFd,
                                                                           std::string& reason) -> std::unique_ptr<Transport> {
        auto upgraded = startClientTls(tls, socketFd, host, stall, interrupt, reason);
        if (!upgraded) {
            reason = withTrustHint(reason);
            return nullptr;
        }
        return std::make_unique<SocketOwningTransport>(std::move(upgraded), socketHolder);
    };
    std::unique_ptr<Transport> transport =
        std::make_unique<SocketOwningTransport>(std::make_unique<PlainTransport>(fd), socketHolder);
    if (target_.implicitTls) {
        auto upgraded = starter(fd, why);
        if (!upgraded) {
            refusedBy = why.find(kLogTrustHint) != std::string::npos;  // the certificate, not the connection
            return nullptr;
        }
        transport = std::move(upgraded);
    }
    MailboxConnection connection{std::make_unique<ProviderChannel>(std::move(transport), stall, interrupt),
                                 std::move(starter)};
    auto client = target_.kind == ProviderTarget::Kind::Imap
                      ? makeImapClient(target_, account_, std::move(connection))
                      : makePop3Client(target_, account_, std::move(connection));
    if (!client->open()) {
        why = client->error();
        refusedBy = !client->broken();
        if (isLoginRefusal(why))
            reportLoginRefused(context_, target_, account_, why);
        if (!client->broken())
            client->close();
        return nullptr;
    }
    return client;
}

std::unique_ptr<CollectedIds> Collection::loadIds()
{
    std::unique_ptr<CollectedIds> ids;
    std::optional<StoredSettler> settler;
    {
        DirectoryGuard guard(context_);
        settler.emplace(guard.directory());
        const std::string path = joinPath(context_.settings().mailboxPath, account_.idsFile);
        ids = std::make_unique<CollectedIds>(
            path, collectedScope(kindName(target_.kind), target_.host, account_.name, target_.mailbox),
            std::ref(*settler));
    }
    settler->complete(context_);
    return ids;
}

void Collection::nameTooLarge(MailboxClient& client, const ProviderMessage& message)
{
    if (!firstNaming(target_.host + "\n" + account_.name + "\n" + message.id))
        return;
    std::string sender;
    std::string fields;
    if (!client.broken() && client.senderFields(message, fields) && !fields.empty())
        sender = routeHeaderBlock(fields, account_.name).sender;
    context_.log(kLogTooLargePrefix + target_.host + ": " + std::to_string(message.size) + " bytes from " +
                 (sender.empty() ? std::string(kLogUnknownSender) : sender) + " (--max-message-size " +
                 std::to_string(context_.options().maxMessageSize) + ")");
}

bool Collection::collectOnce(MailboxClient& client, CollectedIds& ids)
{
    CollectionCounts counts;
    std::vector<ProviderMessage> wanted;
    std::vector<ProviderMessage> stale;  // stored here before: removed from the provider now
    std::vector<ProviderMessage> tooLarge;
    std::unordered_set<std::string> present;
    const std::uint64_t maxSize = context_.options().maxMessageSize;
    const bool listed = client.list([&](ProviderMessage message) {
        if (!present.insert(message.id).second)
            return;  // listed twice: one message
        // Collected before: removed now, when it is the message stored here
        // (a POP3 id may name a new message once the old one is gone).
        if (ids.holds(message.id, message.size)) {
            if (!target_.keep)
                stale.push_back(std::move(message));
        } else if (message.deleted) {
            // Deleted at the provider (its webmail), only not yet expunged: not collected.
        } else if (maxSize != 0 && message.size > maxSize) {
            counts.left(kLeftTooLarge);
            tooLarge.push_back(std::move(message));
        } else {
            wanted.push_back(std::move(message));
        }
    });
    if (!listed) {
        fail(client.error());
        logSummary(counts);
        return false;
    }
    for (const auto& message : tooLarge)
        nameTooLarge(client, message);

    try {
        ids.noteListing(present, target_.keep);
    } catch (const FileError&) {
        // The file keeps its old records; the next collection reads them as before.
    }

    bool ok = !client.broken() || fail(client.error());
    // A removal the server refuses is logged once a session; the new mail is
    // collected all the same. Only a batch taken whole counts as removed.
    auto removeFromProvider = [&](const std::vector<ProviderMessage>& messages) {
        std::size_t refused = 0;
        if (!client.remove(messages, refused))
            return fail(client.error());
        if (refused > 0) {
            counts.leftAll(refused, kLeftNotRemoved);
            if (!std::exchange(removalRefusalLogged_, true))
                context_.log(kLogRemovalRefusedPrefix + target_.host + ": " + client.error() +
                             kLogRemovalRefusedSuffix);
        } else {
            // Only a batch removed whole is forgotten later: which ids were refused is not known.
            noteRemoved(messages);
        }
        return true;
    };
    if (ok && !stale.empty())
        ok = removeFromProvider(stale);
    {
        DeliveryPool pool(context_, ids, counts);
        const JunkRoute junk = !client.junkFolder() ? JunkRoute::None
                               : target_.junkToInbox ? JunkRoute::Inbox
                                                     : JunkRoute::Folder;
        CollectSink sink(context_, target_, account_, pool, counts, junk);
        std::size_t at = 0;
        while (ok && at < wanted.size() && !sink.noRoom() && !context_.stopping()) {
            std::vector<ProviderMessage> batch;
            std::uint64_t bytes = 0;
            for (; at < wanted.size() && batch.size() < kBatchMessages && (batch.empty() || bytes < kBatchBytes); ++at) {
                bytes += wanted[at].size;
                batch.push_back(wanted[at]);
            }
            const bool fetched = client.fetch(batch, sink);
            // Messages the server sent nothing for (gone meanwhile, or the session broke).
            counts.leftAll(batch.size() - std::min(batch.size(), sink.takeHandled()), kLeftNotFetched);
            sink.release();
            auto linked = pool.drain();
            if (!fetched)
                ok = fail(client.error());
            for (const auto& message : sink.takeTooLarge())
                nameTooLarge(client, message);
            // The confirmations go to disk before the provider forgets the messages.
            if (ids.syncAll() != 0)
                linked.clear();
            if (!target_.keep && !linked.empty() && ok)
                ok = removeFromProvider(linked);
        }
        if (sink.noRoom())
            counts.leftAll(wanted.size() - std::min(wanted.size(), at), kLeftNoRoom);
        else if (at < wanted.size())
            counts.leftAll(wanted.size() - at, ok ? kLeftStopped : kLeftSessionFailed);
    }
    logSummary(counts);
    return ok;
}

bool Collection::finish(MailboxClient& client, bool ok, CollectedIds* ids)
{
    if (client.broken())
        return ok;
    if (!client.close())
        return ok ? fail(client.error()) : ok;
    if (ids)
        forgetRemoved(*ids);  // the server confirmed: what it removed is gone there
    return ok;
}

bool Collection::stayOpen(std::unique_ptr<MailboxClient>& client, CollectedIds& ids,
                          std::chrono::milliseconds period)
{
    const auto until = std::chrono::steady_clock::now() + period;
    const int stopFd = context_.SessionsStopEvent.fd();
    Backoff backoff;
    while (!context_.stopping()) {
        if (!client) {
            // The outage was logged when it began; the attempts to end it are not.
            if (waitReadable(stopFd, backoff.next()) != WaitResult::TimedOut)
                return true;
            if (!stillCollected(context_, account_))
                return true;  // the account was changed or removed meanwhile: the next request takes it
            std::string why;
            bool refusedBy = false;
            client = connect(why, refusedBy);
            if (!client) {
                if (refusedBy)
                    return fail(why);
                continue;
            }
            backoff.reset();
            context_.log(kLogCollectingFrom + target_.host + labelled(""));
            if (!collectOnce(*client, ids)) {
                if (!client->broken())
                    return finish(*client, false, &ids);
                client.reset();
            }
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return finish(*client, true, &ids);
        const bool arrived = client->waitForMail(std::min<std::chrono::milliseconds>(left, kIdleRenewal), stopFd);
        if (!client->error().empty()) {
            fail(client->error());
            if (!client->broken())
                return finish(*client, false, &ids);
            client.reset();
            continue;
        }
        if (arrived && !stillCollected(context_, account_))
            return finish(*client, true, &ids);  // removed or changed meanwhile: its mail is not collected
        if (arrived && !collectOnce(*client, ids)) {
            if (!client->broken())
                return finish(*client, false, &ids);
            client.reset();
        }
    }
    return client ? finish(*client, true, &ids) : true;
}

bool Collection::run()
{
    context_.log(kLogCollectingFrom + target_.host + labelled(""));
    std::string why;
    bool refusedBy = false;
    auto client = connect(why, refusedBy);
    if (!client)
        return fail(why);
    if (client->junkFolder() && target_.junkLeave) {
        if (firstNaming("junk\n" + account_.mailServer + "\n" + account_.name + "\n" + target_.mailbox))
            context_.log(kLogJunkLeft + target_.mailbox + " of " + account_.name + " at " +
                         (account_.mailServer.empty() ? target_.host : account_.mailServer));
        return finish(*client, true);
    }
    std::unique_ptr<CollectedIds> ids;
    try {
        ids = loadIds();
    } catch (const FileError& error) {
        finish(*client, false);
        return fail(std::string("the collected-ids file cannot be read: ") + error.what());
    }
    const bool ok = collectOnce(*client, *ids);
    const auto period = collectPeriod(context_);
    if (period.count() > 0 && account_.mayStayOpen && client->canWait() && (ok || client->broken())) {
        if (!ok)
            client.reset();
        return stayOpen(client, *ids, period);
    }
    return finish(*client, ok, ids.get());
}

// Called once the session ended with the server's confirmation: the server
// has forgotten what a POP3 session removed, and may give those ids to new
// messages, so they are forgotten here too.
void Collection::forgetRemoved(CollectedIds& ids)
{
    if (target_.kind != ProviderTarget::Kind::Pop3 || removed_.empty())
        return;
    try {
        ids.recordRemoved(std::exchange(removed_, {}));
        ids.syncAll();
    } catch (const FileError&) {
        // Kept as collected: a new message under such an id is known by a size that differs.
    }
}

}  // namespace

bool collectMail(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account)
{
    if (!collects(target))
        return false;
    return Collection(context, target, account).run();
}

}  // namespace postbox
