#pragma once
// The life of the gateway apart from its window: the five events that stop the
// servers and report their end, the one re-entrant lock over the postbox store,
// the settings, and the queue by which workers report to whoever shows them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log_level.h"
#include "core/log_text.h"
#include "platform/address_list.h"
#include "core/listener_readiness.h"
#include "core/postbox_watch.h"
#include "platform/event.h"
#include "store/postbox_directory.h"
#include "store/settings.h"

namespace postbox {

enum NotificationCode : int {
    NotifyLog = 1,
    NotifyMailAdded = 2,
    NotifyPostboxChanged = 3,
    // Postboxes were added, removed or made the default: whatever shows the
    // directory builds it again.
    NotifyDirectoryChanged = 4,
};

struct Notification {
    int code = NotifyLog;
    std::string text;                  // NotifyLog; NotifyMailAdded: the new message's sender
    std::shared_ptr<Postbox> postbox;  // NotifyMailAdded, NotifyPostboxChanged; kept alive until handled
    LogLevel level = LogLevel::Info;   // NotifyLog
};

// Whoever shows the notifications: the window, or the headless log printer.
class NotificationConsumer {
public:
    virtual ~NotificationConsumer() = default;
    virtual void onLog(const std::string& text) = 0;
    // A log line with its level; a consumer that shows no levels takes only the text.
    virtual void onLogLine(const std::string& text, LogLevel /*level*/) { onLog(text); }
    // Called with the directory lock held. The sender is the added message's:
    // with deliveries side by side, the postbox's newest entry may be another's.
    virtual void onMailAdded(Postbox& postbox, const std::string& sender) = 0;
    // Called with the directory lock held.
    virtual void onPostboxChanged(Postbox& postbox) = 0;
    // Called with the directory lock held when readsPostboxes(); nothing by default.
    virtual void onDirectoryChanged() {}
    // Whether onMailAdded, onPostboxChanged and onDirectoryChanged read the
    // directory and so need the lock.
    virtual bool readsPostboxes() const { return true; }
};

// Where the servers listen, how many clients they serve at once, how long
// they wait for a silent or slow peer, and what a message may take.
struct ServiceOptions {
    std::string listenAddress;  // empty: every local address
    std::uint16_t smtpPort = 25;
    std::uint16_t pop3Port = 110;
    std::size_t maxSessions = 10;  // per server
    // Sessions one client address may have at once, per server; 0: no limit
    // beyond maxSessions (the provider's relay may open many).
    std::size_t maxSessionsPerAddress = 0;
    // How long a TLS handshake may take, and a new session wait for its
    // client's first command line.
    std::chrono::milliseconds handshakeTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds smtpCommandTimeout = std::chrono::minutes(5);
    std::chrono::milliseconds smtpDataTimeout = std::chrono::minutes(10);
    // During DATA, after the first smtpRateGrace, at least this many bytes a
    // second on average over the whole DATA; 0: no minimum.
    std::uint64_t smtpMinDataRate = 500;
    std::chrono::milliseconds smtpRateGrace = std::chrono::seconds(30);
    std::uint64_t maxMessageSize = 64ull << 20;  // bytes; 0: no limit
    std::uint64_t minFreeSpace = 256ull << 20;   // bytes the mailbox folder keeps free; 0: no check
    std::chrono::milliseconds pop3Timeout = std::chrono::minutes(10);
    std::chrono::milliseconds pop3LoginFailureDelay = std::chrono::seconds(2);
    std::chrono::milliseconds fingerConnectTimeout = std::chrono::seconds(30);
    std::chrono::milliseconds fingerReadTimeout = std::chrono::seconds(60);
    // How long shutdown lets a message or a retrieval in progress go on.
    std::chrono::milliseconds shutdownGrace = std::chrono::seconds(20);
    // TLS: the certificate chain and key (PEM); empty: no TLS. The ports
    // where the handshake comes first; 0: none.
    std::string tlsCertFile;
    std::string tlsKeyFile;
    std::uint16_t smtpsPort = 0;
    std::uint16_t pop3sPort = 0;
    // IMAP, with STARTTLS, and IMAP over TLS; 0: off.
    std::uint16_t imapPort = 143;
    std::uint16_t imapsPort = 0;
    // POP3 and IMAP logins from other machines only over TLS.
    bool requireTls = false;
    // How often the provider is asked on its own (finger, ETRN or a
    // collection); 0: only on request.
    std::chrono::milliseconds collectEvery{0};
    // Who may deliver by SMTP; empty: anyone.
    AddressList smtpAllow;
    // A recipient "fred+news" names postbox fred when no postbox has the
    // whole name (SMTP and collected mail alike); empty: off.
    std::string recipientDelimiter = "+";
    // Stored mail gets Return-Path and Received fields on top; false keeps
    // the bytes exactly as received.
    bool traceFields = true;
};

class ServerContext {
public:
    explicit ServerContext(ServiceOptions options = {});
    ServerContext(const ServerContext&) = delete;
    ServerContext& operator=(const ServerContext&) = delete;

    AutoResetEvent SmtpStopEvent;
    AutoResetEvent SmtpDoneEvent;
    AutoResetEvent Pop3StopEvent;
    AutoResetEvent Pop3DoneEvent;
    AutoResetEvent ImapStopEvent;
    AutoResetEvent ImapDoneEvent;
    AutoResetEvent FingerIdleEvent{true};
    // Set when shutdown begins: sessions waiting for their client's next
    // command end at once; those in the middle of a message or a retrieval go on.
    ManualResetEvent SessionsStopEvent;
    // Set when the shutdown grace is over: every wait of every session and
    // finger request ends.
    ManualResetEvent SessionsAbortEvent;
    // Each server reports here once it listens (or cannot).
    ListenerReadiness listening;
    // The changes of each postbox, for the IMAP sessions that wait for them.
    PostboxWatch postboxChanges;

    // Queues a notification and returns at once; it never waits for the consumer.
    // A log text is made one line: its control bytes are written as \xHH.
    void notify(int code, std::string text);
    void notify(int code, std::shared_ptr<Postbox> postbox, std::string text = {});
    void log(std::string text, LogLevel level = LogLevel::Info);

    // Hands every queued notification to the consumer, in the order posted.
    // Mail and postbox notifications are handled with the directory lock held.
    std::size_t drainNotifications(NotificationConsumer& consumer);
    // Readable while notifications are queued.
    int notificationFd() const { return queued_.fd(); }

    // Enters the directory lock (re-entrant) and hands out the directory.
    PostboxDirectory& lockDirectory();
    void unlockDirectory();

    // The directory without the lock: only before the workers start and after they end.
    PostboxDirectory& directory() { return directory_; }
    // The settings; the counter and the mailbox path only under the directory lock.
    GatewaySettings& settings() { return settings_; }

    // "Mail Server" and "Host Name", each read as one consistent copy.
    std::pair<std::string, std::string> fingerTarget() const;
    void setFingerTarget(std::string mailServer, std::string hostName);
    // The provider account's password and certificate trust, as one copy.
    ProviderCredentials providerCredentials() const;
    void setProviderCredentials(ProviderCredentials credentials);
    // A password given for the provider account; remember: written to the store at shutdown.
    void setProviderPassword(std::string password, bool remember);
    // A login the provider refused with password: when that is the password
    // known and it was not to be remembered, it is forgotten (whoever asks
    // for it then asks again). The refusal is kept for the asking until a
    // password is given. Whether the password was forgotten.
    bool providerPasswordRefused(const std::string& password, std::string refusal);
    std::string providerRefusal() const;
    // Sets "Mail Server" and "Host Name"; when they name another provider or
    // account, its password, CA file and fingerprint are forgotten. Whether any was.
    bool changeProvider(std::string mailServer, std::string hostName);

    // The first provider account's state and the other accounts, as one copy.
    std::pair<ProviderAccountState, std::vector<ProviderEntry>> providerList() const;
    // Replaces them; an account that stays keeps the newer of its last collections.
    void setProviderList(ProviderAccountState first, std::vector<ProviderEntry> more);
    // Every collecting account (the first when "Mail Server" collects), as one copy.
    std::vector<ProviderEntry> collectingAccounts() const;
    // Notes the time (now) and outcome of a collection from the account.
    void noteCollection(const std::string& mailServer, const std::string& hostName, std::string outcome);

    // The same for any account of the list, named by its "Mail Server" and
    // "Host Name" as the list holds them ("Mail Server" itself: the first
    // account's calls above). Setting the password: false when no account is
    // named so (removed meanwhile). The refusal: false as well then.
    bool setAccountPassword(const std::string& mailServer, const std::string& hostName, std::string password,
                            bool remember);
    bool accountPasswordRefused(const std::string& mailServer, const std::string& hostName,
                                const std::string& password, std::string refusal);
    std::string accountRefusal(const std::string& mailServer, const std::string& hostName) const;

    const ServiceOptions& options() const { return options_; }

    // Set once shutdown has begun; finger requests still waiting then end at once.
    bool stopping() const { return stopping_.load(); }
    void setStopping() { stopping_.store(true); }

private:
    std::atomic<bool> stopping_{false};
    ServiceOptions options_;
    std::recursive_mutex directoryLock_;
    PostboxDirectory directory_;
    GatewaySettings settings_;
    // The account the list names so, with its refusal and load problem; none
    // when it is not there. Under settingsMutex_.
    struct AccountSlot {
        ProviderCredentials* credentials = nullptr;
        std::string* refusal = nullptr;
        std::string* problem = nullptr;
    };
    AccountSlot accountSlot(const std::string& mailServer, const std::string& hostName);

    std::string providerRefusal_;
    // The refusals of the accounts after the first, by "Mail Server" and "Host Name".
    std::map<std::pair<std::string, std::string>, std::string> accountRefusals_;
    mutable std::mutex settingsMutex_;

    std::mutex queueMutex_;
    std::deque<Notification> queue_;
    AutoResetEvent queued_;
};

// Holds the directory lock for a scope: every caller takes it through this guard.
class DirectoryGuard {
public:
    explicit DirectoryGuard(ServerContext& context) : context_(context), directory_(context.lockDirectory()) {}
    ~DirectoryGuard() { release(); }
    DirectoryGuard(const DirectoryGuard&) = delete;
    DirectoryGuard& operator=(const DirectoryGuard&) = delete;

    PostboxDirectory& directory() const { return directory_; }
    PostboxDirectory* operator->() const { return &directory_; }
    // Leaves the lock early; the destructor then does nothing.
    void release()
    {
        if (held_) {
            held_ = false;
            context_.unlockDirectory();
        }
    }

private:
    ServerContext& context_;
    PostboxDirectory& directory_;
    bool held_ = true;
};

}  // namespace postbox
