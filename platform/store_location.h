#pragma once
#include <string>

namespace postbox {

// Where the configuration store lives, the same for postbox and setup: the
// --store option when given, else $POSTBOX_STORE, else
// $XDG_CONFIG_HOME/wendmoor-postbox/store.sqlite (~/.config when unset).
std::string resolveStorePath(const std::string& option);

}  // namespace postbox
