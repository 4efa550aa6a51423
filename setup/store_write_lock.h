#pragma once
// The gateway's one-process-per-store lock (an exclusive flock on the store's
// ".lock" file beside it), taken by setup while it rewrites the configuration:
// a running gateway would otherwise write its own postboxes back over setup's
// at its shutdown.

#include <optional>
#include <string>

#include "setup/unique_fd.h"

namespace postbox::setup {

class StoreWriteLock {
public:
    // Takes the lock without waiting; none when a gateway or an administration
    // command holds it, or the lock file cannot be made.
    static std::optional<StoreWriteLock> acquire(const std::string& storePath);

private:
    explicit StoreWriteLock(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

}  // namespace postbox::setup
