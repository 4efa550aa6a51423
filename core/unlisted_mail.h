#pragma once
// Mail files that no index lists: a crash leaves the file of a message that
// was never acknowledged. At start they are moved aside into the folder
// "unlisted" of the mailbox folder, where they are safe to remove.

#include <string>

namespace postbox {

class ServerContext;

inline constexpr const char* kUnlistedFolderName = "unlisted";

// Moves every mail file of the mailbox folder that no postbox lists, in
// memory or anywhere in its index file, index log or a kept copy of a damaged
// log, into the unlisted folder, durably, and says in one log line how many.
// With loadedCleanly false (an index, a log or a postbox could not be read, or
// a log was found damaged) nothing moves and the line says they are kept; so
// it does while a copy of a damaged log is kept, as the records that log lost
// may have named them. Runs before the servers start.
void setAsideUnlistedMailFiles(ServerContext& context, bool loadedCleanly);

}  // namespace postbox
