#include "core/gateway_service.h"

#include <algorithm>
#include <chrono>

#include "core/folder_safety.h"
#include "core/unlisted_mail.h"
#include "platform/current_folder.h"
#include "platform/socket.h"
#include "store/settings.h"
#include "store/store_keys.h"

namespace postbox {

GatewayService::GatewayService(ServerContext& context, std::shared_ptr<ConfigStore> store,
                               WorkerEntries workers)
    : context_(context), store_(std::move(store)), workers_(workers)
{
}

GatewayService::~GatewayService()
{
    if (!shutDown_) {
        std::string ignored;
        shutdown(ignored);
    }
}

bool GatewayService::loadStore(const StoreDefaults& defaults, std::string& message)
{
    if (!refusal_.empty()) {
        message = refusal_;
        return false;
    }
    const bool loaded = postbox::loadStore(*store_, context_.settings(), context_.directory(), defaults, &message);
    if (const std::string warning = context_.settings().providerWarning(store_->path()); !warning.empty())
        context_.log(warning);
    // Mail files are moved aside only when every postbox and its index and log were read.
    loadedCleanly_ = loaded && context_.directory().skippedSubkeys().empty();
    for (const auto& [key, postbox] : context_.directory().postboxes())
        loadedCleanly_ = loadedCleanly_ && postbox->indexUsable();
    return loaded;
}

bool GatewayService::claimMailboxFolder(const StoreDefaults& defaults)
{
    // Only read here: the load that follows writes what is missing.
    GatewaySettings settings;
    if (auto postKey = store_->openKey(keys::kPostKey))
        settings.load(*postKey, defaults, MissingValues::Leave);
    if (settings.mailboxPath.empty())
        settings.mailboxPath = currentFolder();
    const std::string& mailbox = settings.mailboxPath;
    if (std::string unsafe = unsafeFolderRefusal(mailbox, store_->path()); !unsafe.empty())
        return refuseStart(std::move(unsafe));
    if (mailbox.empty())
        return true;
    MailboxLock::Result locked = MailboxLock::Result::Unavailable;
    std::string why;
    mailboxLock_ = MailboxLock::acquire(mailbox, store_->path(), locked, why);
    if (locked == MailboxLock::Result::Busy)
        return refuseStart(std::move(why));
    if (locked == MailboxLock::Result::Unavailable)
        context_.log("Warning: " + why + "; a second gateway on it would not be noticed");
    return true;
}

bool GatewayService::refuseStart(std::string reason)
{
    refusal_ = std::move(reason);
    context_.log("The gateway does not start: " + refusal_);
    return false;
}

bool GatewayService::startServers()
{
    if (!refusal_.empty())
        return false;
    // Before the sweep: a collected message's file not yet listed is told from one a reader removed.
    if (workers_.settle)
        workers_.settle(context_);
    setAsideUnlistedMailFiles(context_, loadedCleanly_);
    if (workers_.smtpServer)
        smtp_ = std::thread([this] { workers_.smtpServer(context_); });
    if (workers_.pop3Server)
        pop3_ = std::thread([this] { workers_.pop3Server(context_); });
    startTimer();
    return true;
}

void GatewayService::startTimer()
{
    const std::chrono::milliseconds every = context_.options().collectEvery;
    if (every.count() == 0 || !workers_.finger || timer_.joinable())
        return;
    timer_ = std::thread([this, every] {
        // The first request goes at the start: mail that came overnight waits no period.
        auto wait = std::chrono::milliseconds(0);
        while (waitReadable(context_.SessionsStopEvent.fd(), wait) == WaitResult::TimedOut) {
            wait = every;
            std::lock_guard lock(fingersMutex_);
            bool busy = false;
            for (const auto& request : fingers_)
                busy = busy || !request.ended->load();
            if (busy)
                tickPending_ = true;
            else
                startFingerLocked();
        }
    });
}

void GatewayService::startFinger()
{
    if (!workers_.finger)
        return;
    std::lock_guard lock(fingersMutex_);
    startFingerLocked();
}

void GatewayService::startFingerLocked()
{
    if (shutDown_)
        return;
    // Requests that have ended are joined here, so the list stays short.
    for (auto it = fingers_.begin(); it != fingers_.end();) {
        if (it->ended->load()) {
            it->thread.join();
            it = fingers_.erase(it);
        } else {
            ++it;
        }
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    fingers_.push_back({std::thread([this, ended] {
                            workers_.finger(context_);
                            std::lock_guard lock(fingersMutex_);
                            // A tick that found this request running starts the next now.
                            if (std::exchange(tickPending_, false))
                                startFingerLocked();
                            ended->store(true);
                        }),
                        ended});
}

bool GatewayService::shutdown(std::string& message)
{
    if (shutDown_)
        return true;
    {
        std::lock_guard lock(fingersMutex_);
        shutDown_ = true;
    }
    // A gateway that did not start has read nothing it could save.
    if (!refusal_.empty())
        return true;
    // Both servers stop taking connections at once; sessions waiting for their
    // client end, and those in the middle of a message or a retrieval get the
    // grace to finish before every session still running is cut off.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + context_.options().shutdownGrace;
    auto waitWithinGrace = [&](AutoResetEvent& event) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (!event.wait(std::max(left, std::chrono::milliseconds(0)))) {
            context_.SessionsAbortEvent.set();
            event.wait();
        }
    };
    context_.setStopping();
    context_.SessionsStopEvent.set();
    if (smtp_.joinable())
        context_.SmtpStopEvent.set();
    if (pop3_.joinable())
        context_.Pop3StopEvent.set();
    if (smtp_.joinable()) {
        waitWithinGrace(context_.SmtpDoneEvent);
        smtp_.join();
    }
    if (pop3_.joinable()) {
        waitWithinGrace(context_.Pop3DoneEvent);
        pop3_.join();
    }
    if (timer_.joinable())
        timer_.join();
    // Wait for the running request; those still waiting then pass and end at once.
    waitWithinGrace(context_.FingerIdleEvent);
    context_.FingerIdleEvent.set();
    // Joined outside the lock: a request takes it as it ends.
    std::list<FingerRequest> requests;
    {
        std::lock_guard lock(fingersMutex_);
        requests.swap(fingers_);
    }
    for (auto& finger : requests)
        finger.thread.join();

    bool saved = false;
    if (auto usersKey = openUsersKey(*store_)) {
        saved = context_.directory().save(*usersKey);
        if (!saved)
            message = context_.directory().problem();
    } else {
        message = kStoreKeysFailedMessage;
    }
    std::string passwordProblem;
    saved = context_.settings().save(*store_, &message, &passwordProblem) && saved;
    if (!passwordProblem.empty())
        context_.log(passwordProblem);
    return saved;
}

}  // namespace postbox
