#include "core/gateway_service.h"

#include <algorithm>
#include <chrono>

#include "core/startup_report.h"
#include "platform/socket.h"
#include "store/settings.h"

namespace postbox {

GatewayService::GatewayService(ServerContext& context, std::shared_ptr<ConfigStore> store,
                               WorkerEntries workers)
    : context_(context), store_(std::move(store)), workers_(workers), startedAt_(std::time(nullptr))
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
    return postbox::loadStore(*store_, context_.settings(), context_.directory(), defaults, &message);
}

void GatewayService::startServers()
{
    reportStartupFindings(context_, store_->path(), startedAt_);
    if (workers_.smtpServer)
        smtp_ = std::thread([this] { workers_.smtpServer(context_); });
    if (workers_.pop3Server)
        pop3_ = std::thread([this] { workers_.pop3Server(context_); });
    startTimer();
}

void GatewayService::startTimer()
{
    const std::chrono::milliseconds every = context_.options().collectEvery;
    if (every.count() == 0 || !workers_.finger || timer_.joinable())
        return;
    timer_ = std::thread([this, every] {
        while (waitReadable(context_.SessionsStopEvent.fd(), every) == WaitResult::TimedOut) {
            bool busy = false;
            {
                std::lock_guard lock(fingersMutex_);
                for (const auto& request : fingers_)
                    busy = busy || !request.ended->load();
            }
            if (!busy)
                startFinger();
        }
    });
}

void GatewayService::startFinger()
{
    if (!workers_.finger)
        return;
    std::lock_guard lock(fingersMutex_);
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
    {
        std::lock_guard lock(fingersMutex_);
        for (auto& finger : fingers_)
            finger.thread.join();
        fingers_.clear();
    }

    bool saved = false;
    if (auto usersKey = openUsersKey(*store_)) {
        saved = context_.directory().save(*usersKey);
        if (!saved)
            message = context_.directory().problem();
    } else {
        message = kStoreKeysFailedMessage;
    }
    saved = context_.settings().save(*store_, &message) && saved;
    return saved;
}

}  // namespace postbox
