#pragma once
// What start-up finds amiss and reports once in the log.

#include <ctime>
#include <string>

namespace postbox {

class ServerContext;

// Warns when the mailbox folder or the store's folder can be written by other
// users, and reports in one line the mail files (older than startedAt) that no
// postbox lists. Runs before the servers start; nothing is removed.
void reportStartupFindings(ServerContext& context, const std::string& storePath, std::time_t startedAt);

}  // namespace postbox
