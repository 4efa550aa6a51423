#pragma once
// The postbox index file: one record per entry that is not Deleted, in list
// order, then the end marker -1. Little-endian; texts carry a length prefix of
// 1 byte (0-254), FF + 16 bits (255-65533) or FF FFFF + 32 bits (65534 and more).

#include <cstdint>
#include <string>
#include <vector>

#include "platform/file.h"
#include "store/index_log.h"
#include "store/mail_entry.h"

namespace postbox {

inline constexpr std::int32_t kIndexEndMarker = -1;

void appendIndexText(std::string& out, const std::string& text);
void appendIndexNumber(std::string& out, std::int32_t number);
void appendIndexRecord(std::string& out, const MailEntry& entry);

// Reads records from an open index file (or index log) through a buffer, and
// hashes the bytes it has taken, so that a log can be matched to its index.
class IndexReader {
public:
    enum class Result { Record, End, Damaged };
    explicit IndexReader(File& file);
    // The next record, the end marker, or Damaged when the file ends before the
    // end marker or a text's length runs past the end of the file.
    Result next(MailEntry& entry);
    // A 32-bit number; false when the file ends first.
    bool readNumber(std::int32_t& value);

    // Bytes taken so far, and the hash of the bytes taken since the start or
    // the last restartHash.
    std::uint64_t consumed() const { return consumedBefore_ + start_; }
    const ContentHash& hash();
    void restartHash();

private:
    bool readBytes(void* out, std::size_t size);
    bool readText(std::string& text);
    void hashTaken();

    File& file_;
    std::uint64_t remaining_;
    std::vector<char> buffer_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
    std::size_t hashedTo_ = 0;
    std::uint64_t consumedBefore_ = 0;
    ContentHash hash_;
};

}  // namespace postbox
