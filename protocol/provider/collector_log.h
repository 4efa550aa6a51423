#pragma once
// What a collection logs, and the counts behind its summary line
// ("3 messages collected, 1 left on the server: too large").

#include <array>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace postbox {

class ServerContext;

inline constexpr const char* kLogCollectingFrom = "Collecting from ";
// Followed by the host, ": " and the reason.
inline constexpr const char* kLogCollectFailedPrefix = "Collecting failed at ";

// Why a message stays on the provider.
enum CollectLeftReason : std::size_t {
    kLeftTooLarge,
    kLeftNoRoom,
    kLeftStoreFailed,
    kLeftNotFetched,
    kLeftStopped,
    kLeftReasons
};
inline constexpr std::array<const char*, kLeftReasons> kLeftReasonTexts = {
    "too large", "no room on the disk", "not stored", "not fetched", "shutting down"};

class CollectionCounts {
public:
    void collectedAll(std::size_t count)
    {
        std::lock_guard lock(mutex_);
        collected_ += count;
    }
    void left(CollectLeftReason reason) { leftAll(1, reason); }
    // A message whose storing failed after it was fetched.
    void failed(CollectLeftReason reason) { left(reason); }
    void leftAll(std::size_t count, CollectLeftReason reason)
    {
        std::lock_guard lock(mutex_);
        left_[reason] += count;
    }
    std::size_t collectedCount() const
    {
        std::lock_guard lock(mutex_);
        return collected_;
    }
    std::string summary() const;

private:
    mutable std::mutex mutex_;
    std::size_t collected_ = 0;
    std::array<std::size_t, kLeftReasons> left_{};
};

// How often the provider is asked on its own; zero: only on request.
std::chrono::minutes collectPeriod(const ServerContext& context);

}  // namespace postbox
