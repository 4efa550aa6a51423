#include "core/server_context.h"
#include "protocol/provider_target.h"

namespace postbox {

// Stands in until collecting over IMAP and POP3 is built.
bool collectMail(ServerContext& context, const ProviderTarget& target, const ProviderAccount&)
{
    context.log("Collecting from " + target.host + " is not available in this build");
    return false;
}

}  // namespace postbox
