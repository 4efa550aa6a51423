#pragma once
// Flushes issued at once: each job (an fsync, an fdatasync, a shared flush) runs
// on a thread of a small pool, the last one in the caller's thread, so that the
// caller waits for the slowest of them instead of their sum.

#include <functional>
#include <vector>

namespace postbox {

// Runs every job side by side and returns when all have ended: 0, or the first
// non-zero result (an errno value) of the jobs.
int flushTogether(std::vector<std::function<int()>> jobs);

}  // namespace postbox
