#include "protocol/provider/provider_request.h"

#include "core/server_context.h"
#include "protocol/provider/finger.h"
#include "protocol/provider/provider_target.h"

namespace postbox {

namespace {

// Lets the next request go when this one ends, however it ends.
class IdleOnExit {
public:
    explicit IdleOnExit(AutoResetEvent& event) : event_(event) {}
    ~IdleOnExit() { event_.set(); }
    IdleOnExit(const IdleOnExit&) = delete;
    IdleOnExit& operator=(const IdleOnExit&) = delete;

private:
    AutoResetEvent& event_;
};

using Request = bool (*)(ServerContext&, const ProviderTarget&, const ProviderAccount&);

struct Kind {
    ProviderTarget::Kind kind;
    Request request;
};

constexpr Kind kRequests[] = {
    {ProviderTarget::Kind::Etrn, &etrnRequest},
    {ProviderTarget::Kind::Imap, &collectMail},
    {ProviderTarget::Kind::Pop3, &collectMail},
};

}  // namespace

int ProviderRequestThread(ServerContext& context)
{
    context.FingerIdleEvent.wait();
    IdleOnExit idle(context.FingerIdleEvent);
    if (context.stopping())
        return 0;  // the gateway is shutting down: a request still waiting has nothing to do

    const auto [mailServer, hostName] = context.fingerTarget();
    if (!isProviderUrl(mailServer)) {
        fingerRequest(context, mailServer, hostName);
        return 0;
    }
    std::string error;
    const auto target = parseProviderTarget(mailServer, error);
    if (!target) {
        context.log(kLogProviderUnusable + error, LogLevel::Warning);
        return 0;
    }
    const ProviderCredentials credentials = context.providerCredentials();
    const ProviderAccount account{hostName, credentials.password, credentials.caFile, credentials.fingerprint};
    if (collects(*target) && account.password.empty()) {
        context.log(kLogNoPassword + hostName + " at " + target->host, LogLevel::Warning);
        return 0;
    }
    for (const Kind& kind : kRequests)
        if (kind.kind == target->kind)
            kind.request(context, *target, account);
    return 0;
}

}  // namespace postbox
