#include "protocol/server_tls.h"

#include "core/server_context.h"

namespace postbox {

std::shared_ptr<TlsContext> serverTlsContext(ServerContext& context, const char* logPrefix)
{
    const ServiceOptions& options = context.options();
    if (options.tlsCertFile.empty())
        return nullptr;
    std::string error;
    auto tls = TlsContext::load(options.tlsCertFile, options.tlsKeyFile, error);
    if (!tls)
        context.log(logPrefix + error);
    return tls;
}

}  // namespace postbox
