#pragma once
// The folders a gateway trusts: the mailbox folder (whose index entries name
// the files it serves and removes) and the store's folder (beside which its
// key and certificate live). A folder that other users can write into lets
// them swap those files, so the gateway does not start on one.

#include <string>

namespace postbox {

// Empty when both folders are private to their owner; else the refusal for
// the first that other users (its group or anyone) can write into, naming the
// folder and the chmod that fixes it.
std::string unsafeFolderRefusal(const std::string& mailboxFolder, const std::string& storePath);

}  // namespace postbox
