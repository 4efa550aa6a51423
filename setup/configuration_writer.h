#pragma once
// The configuration the gateway reads at its first start: the Post key with
// the mail server and account, and the Users key with one default postbox.

#include <string>

#include "platform/store_lock.h"
#include "setup/setup_settings.h"

namespace postbox::setup {

enum class ConfigurationResult { Written, NoStore, NoMemory };

// Replaces the Post and Users keys of the store at storePath in one
// transaction: either everything below is written, or the store keeps what it
// held. Texts are written with their terminating zero byte. The caller holds
// the store's lock, so that no gateway runs on it meanwhile.
ConfigurationResult writeConfiguration(const std::string& storePath, const SetupSettings& settings,
                                       const StoreLock& lock);

}  // namespace postbox::setup
