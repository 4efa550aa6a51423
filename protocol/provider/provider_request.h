#pragma once
// The one "ask the provider" entry the button, SIGUSR1 and the timer start:
// reads "Mail Server" and makes the request it names (finger or ETRN), and
// collects every provider account of the list (the first of them "Mail
// Server" when it names a mailbox), one request at a time, logging as it goes.

#include <string>

namespace postbox {

class ServerContext;

inline constexpr const char* kLogProviderUnusable = "Mail Server ";  // followed by why it cannot be used
inline constexpr const char* kLogNoPassword = "No password for ";    // followed by "ACCOUNT at HOST"

// Thread entry: one request, after any request before it has ended.
int ProviderRequestThread(ServerContext& context);

}  // namespace postbox
