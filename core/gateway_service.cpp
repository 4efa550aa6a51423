#include "core/gateway_service.h"

#include "store/settings.h"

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
    return postbox::loadStore(*store_, context_.settings(), context_.directory(), defaults, &message);
}

void GatewayService::startServers()
{
    if (workers_.smtpServer)
        smtp_ = std::thread([this] { workers_.smtpServer(context_); });
    if (workers_.pop3Server)
        pop3_ = std::thread([this] { workers_.pop3Server(context_); });
}

void GatewayService::startFinger()
{
    if (!workers_.finger)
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
    shutDown_ = true;
    if (smtp_.joinable()) {
        context_.SmtpStopEvent.set();
        context_.SmtpDoneEvent.wait();
        smtp_.join();
    }
    if (pop3_.joinable()) {
        context_.Pop3StopEvent.set();
        context_.Pop3DoneEvent.wait();
        pop3_.join();
    }
    // Wait for the running request; those still waiting then pass and end at once.
    context_.setStopping();
    context_.FingerIdleEvent.wait();
    context_.FingerIdleEvent.set();
    for (auto& finger : fingers_)
        finger.thread.join();
    fingers_.clear();

    bool saved = false;
    if (auto usersKey = openUsersKey(*store_))
        saved = context_.directory().save(*usersKey);
    else
        message = kStoreKeysFailedMessage;
    saved = context_.settings().save(*store_, &message) && saved;
    return saved;
}

}  // namespace postbox
