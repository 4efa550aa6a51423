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
// Followed by the host, ": " and the server's refusal; once per session.
inline constexpr const char* kLogRemovalRefusedPrefix = "Removal refused at ";
inline constexpr const char* kLogRemovalRefusedSuffix = "; the messages stay on the server, collecting goes on";
// Followed by the host, ": message ID: " and how its data differ from what was announced.
inline constexpr const char* kLogWrongSizePrefix = "Left on the server at ";
// "Left on the server as too large at HOST: 20000000 bytes from <a@example.net>
// (--max-message-size 5000000)", once for each such message.
inline constexpr const char* kLogTooLargePrefix = "Left on the server as too large at ";
inline constexpr const char* kLogUnknownSender = "an unknown sender";
// Appended to a refusal of the provider's certificate.
inline constexpr const char* kLogTrustHint =
    " (if it is the provider's own: postbox mail-server URL ACCOUNT --ca FILE, or --fingerprint SHA256)";

// Why a message stays on the provider.
enum CollectLeftReason : std::size_t {
    kLeftTooLarge,
    kLeftNoRoom,
    kLeftStoreFailed,
    kLeftWrongSize,
    kLeftNotFetched,
    kLeftSessionFailed,
    kLeftNotRemoved,
    kLeftStopped,
    kLeftReasons
};
inline constexpr std::array<const char*, kLeftReasons> kLeftReasonTexts = {
    "too large",       "no room on the disk", "not stored",      "wrong size",
    "not fetched",     "the session failed",  "removal refused", "shutting down"};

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
std::chrono::milliseconds collectPeriod(const ServerContext& context);

}  // namespace postbox
