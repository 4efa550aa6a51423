#pragma once
// The provider's ids of the messages collected from it (IMAP UIDVALIDITY and
// UID, POP3 UIDL), in an append-only file beside the indexes. Before a
// collected message is linked into any postbox, a "stored" record naming its
// id and its mail file is made durable; once the links are durable a
// "confirmed" record follows. An id counts as collected when it is confirmed,
// or when its mail file is listed by some postbox: a stored record alone is
// a crash between the two and the message is collected again. So a crash at
// any moment leaves each message either still to be collected or listed, and
// never listed twice.
//
// Each line is "S\tSCOPE\tID\tMAILFILE\tCHECK\n" or "C\tSCOPE\tID\tCHECK\n",
// CHECK being 16 hexadecimal digits over the bytes before it; a line that is
// torn or fails its check (the tail after a crash) is ignored.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace postbox {

class GroupSync;

inline constexpr const char* kCollectedIdsFile = "collected-ids.log";

class CollectedIds {
public:
    // What a stored record says of the mail file it names: the postboxes it
    // goes to, and its content (the bytes from start to its end, and their
    // hash), since after a crash the name may have been given to another message.
    struct Stored {
        std::string mailFile;
        std::vector<std::string> postboxes;
        std::uint64_t start = 0;
        std::uint64_t length = 0;  // of the whole file
        std::uint64_t hash = 0;
    };
    // Whether a message whose stored record has no confirmation is here.
    using StoredCheck = std::function<bool(const Stored& stored)>;

    // Opens (creating it when missing) the file at path and reads the records
    // of scope; stored records that the check finds here are confirmed.
    // Raises FileError.
    CollectedIds(const std::string& path, std::string scope, const StoredCheck& check);
    ~CollectedIds();
    CollectedIds(const CollectedIds&) = delete;
    CollectedIds& operator=(const CollectedIds&) = delete;

    bool contains(const std::string& id) const;
    std::size_t size() const;

    // Appends the stored record; the ticket's flush makes it durable. Raises FileError.
    std::uint64_t recordStored(const std::string& id, const Stored& stored);
    // Appends the confirmed record and counts the id as collected. Raises FileError.
    std::uint64_t recordConfirmed(const std::string& id);
    // 0 once everything up to ticket is on disk, else the errno of the flush.
    int syncThrough(std::uint64_t ticket);
    // Every record appended so far, on disk.
    int syncAll();

    // Rewrites the file keeping only the ids of this scope for which keep is
    // true and every record of other scopes; done when most of this scope's
    // records are of messages the provider no longer holds. Raises FileError.
    void compact(const std::function<bool(const std::string&)>& keep);

private:
    std::uint64_t append(const std::string& line);

    std::string path_;
    std::string scope_;
    mutable std::mutex mutex_;
    std::unordered_set<std::string> collected_;
    std::shared_ptr<GroupSync> sync_;
    std::uint64_t lastTicket_ = 0;
};

// The scope of a provider mailbox: its kind, host, account and mailbox.
std::string collectedScope(const std::string& kind, const std::string& host, const std::string& account,
                           const std::string& mailbox);

}  // namespace postbox
