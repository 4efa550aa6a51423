#pragma once
#include <cstdint>
#include <string>

namespace postbox {

enum class MailEntryState : std::int32_t {
    Present = 0,
    MarkedDeleted = 1,
    Deleted = 2,
};

// One message in one postbox.
struct MailEntry {
    MailEntryState state = MailEntryState::Present;
    std::string sender;
    std::string mailFilePath;
    std::int32_t receivedTime = 0;  // seconds since 1970-01-01 00:00 UTC
};

}  // namespace postbox
