#pragma once
// Collecting every provider account of the list at one request: several side
// by side (at most kMaxCollectConnections connections, one per server and
// account), each with its own collected-ids file. One that fails is logged
// with its URL and account and tried again at the next request; the others
// go on.

#include <cstddef>
#include <string>

#include "store/provider_accounts.h"

namespace postbox {

class ServerContext;

inline constexpr std::size_t kMaxCollectConnections = 4;

// Said once a run for a Junk folder left on the provider by ?junk=leave,
// followed by "FOLDER of ACCOUNT at URL".
inline constexpr const char* kLogJunkLeft = "The provider's spam is left there (?junk=leave): ";

// Collects every account of the list; returns when all have ended.
void collectAllAccounts(ServerContext& context);

// The collected-ids file of an account: the first keeps the file it always
// had, so that a store from before keeps its ids; every other account has one
// named by its server and account.
std::string collectedIdsFileOf(const ProviderEntry& entry, bool first);

}  // namespace postbox
