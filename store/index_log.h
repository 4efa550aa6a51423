#pragma once
// The index log beside an index file (<index>.log): new entries are appended
// to it, so a delivery writes one record instead of the whole index. The log
// names the content of the index it extends (length and hash), so that after
// the index is rewritten a log left behind by a crash is known as stale and
// never read on top of the entries it already holds.
//
// Layout: the 8 bytes "PBOXLOG2", the index's length and hash (64 bits each,
// little-endian), a 32-bit check of those 24 bytes; then per entry one frame:
// the 4 bytes FE 'L' 'R' 01, the 32-bit length of the record that follows, the
// record in the index file's format, and a 32-bit check of the frame's bytes
// before it. Each frame is checked on its own, and a damaged one is passed
// over to the next frame whose check holds, so one bad byte costs one entry.
// Logs of the first layout ("PBOXLOG1": records without the marker and the
// length, each followed by its check) are still read; they are never appended
// to, the index is rewritten instead.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/group_sync.h"
#include "store/mail_entry.h"

namespace postbox {

// A 64-bit hash of a byte stream, fed in pieces of any size: its 8-byte words
// go in turn to four lanes (so that a large index is hashed at memory speed),
// which are folded together with the length at the end.
class ContentHash {
public:
    void add(const void* data, std::size_t size);
    std::uint64_t value() const;
    std::uint64_t length() const { return length_; }

private:
    static constexpr std::size_t kBlock = 32;  // one word for each lane
    std::uint64_t lanes_[4] = {0x9E3779B97F4A7C15ull, 0xC2B2AE3D27D4EB4Full, 0x165667B19E3779F9ull,
                               0x27D4EB2F165667C5ull};
    unsigned char pending_[kBlock] = {};
    std::size_t pendingSize_ = 0;
    std::uint64_t length_ = 0;
};

// The content of an index file as a log names it; a missing index file is the
// empty content.
struct IndexIdentity {
    std::uint64_t length = 0;
    std::uint64_t hash = ContentHash().value();
    static IndexIdentity of(const ContentHash& content) { return {content.length(), content.value()}; }
    bool operator==(const IndexIdentity&) const = default;
};

std::string indexLogPath(const std::string& indexPath);
// The content of the index file the gateway wrote at path (whole, nothing
// after its end marker). Raises FileError.
IndexIdentity identityOfIndexFile(const std::string& path);

// The log header for an index of the given content.
std::string indexLogHeader(const IndexIdentity& index);
// Appends one framed log record for entry to out.
void appendLogRecord(std::string& out, const MailEntry& entry);

// Bytes of a log that hold no whole record where one should be.
struct IndexLogDamage {
    enum class Kind {
        Header,      // the header fails its check: no record of the log is read
        Skipped,     // whole records follow, and are read
        Incomplete,  // the log ends in it: a record cut short or changed
    };
    Kind kind = Kind::Skipped;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct IndexLogContents {
    enum class Status {
        Missing,     // no log file
        Extends,     // the log extends the index: its entries are listed
        Stale,       // the log names other index content, or its header is torn or damaged
        Unreadable,  // the log exists but cannot be read
    };
    Status status = Status::Missing;
    std::vector<MailEntry> entries;  // in the order they were appended
    std::uint64_t validLength = 0;   // bytes up to the end of the last whole record
    std::vector<IndexLogDamage> damage;
    // Whether new records may follow validLength: a log of the current layout
    // whose only damage, if any, is an incomplete last record.
    bool appendable = false;
};

// Reads the log at path when it extends the index of the given content.
IndexLogContents readIndexLog(const std::string& path, const IndexIdentity& index);

// The open log a postbox appends to. Appends are written at once and made
// durable by the shared flusher, whose tickets the deliveries wait for.
class IndexLogWriter {
public:
    // A new log for the index of the given content; a stale file of that name
    // is removed first. Raises FileError.
    static std::shared_ptr<IndexLogWriter> create(const std::string& path, const IndexIdentity& index);
    // The existing log that extends the index, cut back to its whole records.
    // Raises FileError.
    static std::shared_ptr<IndexLogWriter> reopen(const std::string& path, std::uint64_t validLength);

    // Writes bytes behind the last whole record; returns the ticket for their
    // flush. Raises FileError; a failed append leaves the next one at the same
    // place, so a partial record is overwritten.
    std::uint64_t append(const std::string& bytes);
    // Cuts the log back to length (no more than its length), as before the
    // appends after it, and makes the cut durable. Raises FileError.
    void cutBack(std::uint64_t length);
    const std::shared_ptr<GroupSync>& flusher() const { return flusher_; }
    std::uint64_t length() const { return length_; }

private:
    IndexLogWriter(std::string path, int fd, std::uint64_t length);

    std::string path_;
    std::shared_ptr<GroupSync> flusher_;
    std::uint64_t length_;
};

}  // namespace postbox
