#include "protocol/provider/provider_request.h"

#include "core/server_context.h"
#include "protocol/provider/collect_all.h"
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

// Whether a finger "Mail Server" names no real host: the placeholder left
// before any was set (a name under .invalid never resolves).
bool namesNoHost(const std::string& mailServer)
{
    const std::string suffix = ".invalid";
    return mailServer.size() >= suffix.size() &&
           mailServer.compare(mailServer.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What "Mail Server" asks besides collecting: finger or ETRN.
void triggerRequest(ServerContext& context, const std::string& mailServer, const std::string& hostName)
{
    if (!isProviderUrl(mailServer)) {
        // Another account collects: a placeholder that names no host is not fingered.
        if (!(namesNoHost(mailServer) && !context.collectingAccounts().empty()))
            fingerRequest(context, mailServer, hostName);
        return;
    }
    std::string error;
    const auto target = parseProviderTarget(mailServer, error);
    if (!target) {
        context.log(kLogProviderUnusable + error, LogLevel::Warning);
        return;
    }
    if (target->kind != ProviderTarget::Kind::Etrn)
        return;  // a mailbox: collected with the others
    const ProviderCredentials credentials = context.providerCredentials();
    ProviderAccount account;
    account.name = hostName;
    account.password = credentials.password;
    account.caFile = credentials.caFile;
    account.fingerprintSha256 = credentials.fingerprint;
    etrnRequest(context, *target, account);
}

}  // namespace

int ProviderRequestThread(ServerContext& context)
{
    context.FingerIdleEvent.wait();
    IdleOnExit idle(context.FingerIdleEvent);
    if (context.stopping())
        return 0;  // the gateway is shutting down: a request still waiting has nothing to do

    const auto [mailServer, hostName] = context.fingerTarget();
    triggerRequest(context, mailServer, hostName);
    collectAllAccounts(context);
    return 0;
}

}  // namespace postbox
