#pragma once
// The protocol threads as the service core starts them.

#include "core/gateway_service.h"
#include "protocol/pop3/pop3.h"
#include "protocol/provider/collected_store.h"
#include "protocol/provider/provider_request.h"
#include "protocol/smtp/smtp.h"

namespace postbox {

inline WorkerEntries gatewayWorkers()
{
    return WorkerEntries{&SmtpServerThread, &Pop3ServerThread, &ProviderRequestThread, &settleCollectedMessages};
}

}  // namespace postbox
