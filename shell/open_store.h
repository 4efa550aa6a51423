#pragma once
// Opening the store the way every mode of postbox does: resolve its location,
// take the one-gateway-per-store lock, open the database.

#include <memory>
#include <optional>
#include <string>

#include "platform/config_store.h"
#include "platform/store_lock.h"
#include "store/store_defaults.h"

namespace postbox {

struct OpenedStore {
    std::string path;
    StoreLock lock;
    std::shared_ptr<ConfigStore> store;
};

// Opens the store named by the --store option (or its default location); on
// failure returns none with a one-line message for the user. Without create,
// a store that does not exist yet is refused.
std::optional<OpenedStore> openStore(const std::string& option, std::string& error, bool create = true);

// The store defaults, with POSTBOX_DEFAULT_MAIL_SERVER, POSTBOX_DEFAULT_EMAIL
// and POSTBOX_INITIAL_PASSWORD from the environment where set.
StoreDefaults defaultsFromEnvironment();

}  // namespace postbox
