#pragma once
// Root running a subcommand on a store another user owns works as that user:
// otherwise the files it makes (index files, the database's journal) would be
// root's, and the owner's gateway could no longer open them.

#include <string>

namespace postbox {

// When run as root on a store (or, for a store still to be made, a folder)
// that another user owns, becomes that user, with that user's groups, before
// anything of the store is opened. True to go on; false, with the refusal
// naming the user to run as, when the switch fails.
bool actAsStoreOwner(const std::string& storePath, std::string& refusal);

}  // namespace postbox
