#pragma once
// The save at "OK" of the maintenance dialog: the whole directory in one
// transaction, the Users key opened (or created) inside it.

#include <string>

namespace postbox {

class ConfigStore;
class PostboxDirectory;

// Empty when saved; otherwise why the store did not take the postboxes, and
// the store is as it was. Call with the directory lock held.
std::string saveDirectory(ConfigStore& store, PostboxDirectory& directory);

}  // namespace postbox
