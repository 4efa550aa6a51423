#pragma once
// The postbox index file: one record per entry that is not Deleted, in list
// order, then the end marker -1. Little-endian; texts carry a length prefix of
// 1 byte (0-254), FF + 16 bits (255-65533) or FF FFFF + 32 bits (65534 and more).

#include <cstdint>
#include <string>

#include "platform/file.h"
#include "store/mail_entry.h"

namespace postbox {

inline constexpr std::int32_t kIndexEndMarker = -1;

void appendIndexText(std::string& out, const std::string& text);
void appendIndexNumber(std::string& out, std::int32_t number);
void appendIndexRecord(std::string& out, const MailEntry& entry);

// Reads records from an open index file through a 512-byte buffer.
class IndexReader {
public:
    enum class Result { Record, End, Damaged };
    explicit IndexReader(File& file);
    // The next record, the end marker, or Damaged when the file ends before the
    // end marker or a text's length runs past the end of the file.
    Result next(MailEntry& entry);

private:
    bool readBytes(void* out, std::size_t size);
    bool readNumber(std::int32_t& value);
    bool readText(std::string& text);

    File& file_;
    std::uint64_t remaining_;
    char buffer_[512];
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

}  // namespace postbox
