#pragma once
#include <atomic>
#include <cstdint>
#include <string>

namespace postbox {

enum class MailEntryState : std::int32_t {
    Present = 0,
    MarkedDeleted = 1,
    Deleted = 2,
};

// A number no other entry made in this process has; 0 is never given out.
inline std::uint64_t newMailEntryId()
{
    static std::atomic<std::uint64_t> last{0};
    return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// One message in one postbox.
struct MailEntry {
    MailEntryState state = MailEntryState::Present;
    std::string sender;
    std::string mailFilePath;
    std::int32_t receivedTime = 0;  // seconds since 1970-01-01 00:00 UTC
    // Tells entries apart for whoever shows them, also two with the same
    // sender; given when an entry is made, kept when it moves, never stored.
    std::uint64_t id = newMailEntryId();
};

}  // namespace postbox
