#pragma once
// The provider's ids of the messages collected from it (IMAP UIDVALIDITY and
// UID, POP3 UIDL), in an append-only file beside the indexes. Once a
// collected message's mail file is on disk, a "stored" record naming its id,
// its mail file and its content is made durable, before any link; once the
// links are durable a "confirmed" record follows. Between them, once every
// link is made and before a reader can see one, a "linked" record is written:
// from then on a postbox that no longer lists the message had it taken by a
// reader. A stored record without its outcome (a crash in between) is settled
// by the owner's check: the message counts as collected (it is listed, or a
// reader has taken it), or it is taken back (listed nowhere and its file still
// here: never served) and collected again. The gateway settles every such
// record before its servers let a reader in. A POP3 id removed by a session that ended well is
// forgotten, since the server may give it to a new message.
//
// Lines: "S\tSCOPE\tID\tMAILFILE\tPOSTBOXES\tSTART/LENGTH/HASH[/SIZE]\tCHECK",
// "J\tSCOPE\tID\tMAILFILE\tPOSTBOXES\tSTART/LENGTH/HASH/SIZE\tMARKS\tCHECK" (stored for
// the Junk folders),
// "L\tSCOPE\tID\tCHECK" (linked), "C\tSCOPE\tID\tCHECK" (confirmed),
// "T\tSCOPE\tID\tCHECK" (taken back) and "R\tSCOPE\tID\tCHECK" (removed at the provider), CHECK being 16 hexadecimal
// digits over the bytes before it; a line that is torn or fails its check
// (the tail after a crash) is ignored. An id of printable ASCII stands as it
// is; any other is written as a blank followed by its bytes, each byte outside
// 0x21-0x7E and "%" as "%XX", so that ids never collide.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
    // hash), since after a crash the name may have been given to another
    // message; and the size the provider gave for the message (0: not known).
    struct Stored {
        std::string mailFile;
        std::vector<std::string> postboxes;
        std::uint64_t start = 0;
        std::uint64_t length = 0;  // of the whole file
        std::uint64_t hash = 0;
        std::uint64_t size = 0;
        // Recorded once the mail file was on disk (records of older gateways
        // were not): a file gone since was removed by a reader.
        bool fileFirst = false;
        // A linked record follows: every postbox it names listed it once.
        bool linked = false;
        // Spam for the postboxes' Junk folders, not their INBOX; marks says,
        // for each postbox in turn, where its Junk folder stood before the
        // append (see junk_delivery.h).
        bool junk = false;
        std::vector<std::string> marks;
    };
    // What the owner finds of a message whose stored record has no outcome:
    // collected, taken back, or collected but still to be linked into some of
    // its postboxes (no outcome is written: the next reading settles it again).
    enum class Outcome { Collected, TakenBack, Completing };
    using StoredCheck = std::function<Outcome(const Stored& stored)>;

    // Opens (creating it when missing) the file at path and reads the records
    // of scope, and the content of the messages collected for other scopes
    // of the same account; stored records without an outcome are settled by
    // the check, and their outcomes are on disk on return. Raises FileError.
    CollectedIds(const std::string& path, std::string scope, const StoredCheck& check);
    ~CollectedIds();
    CollectedIds(const CollectedIds&) = delete;
    CollectedIds& operator=(const CollectedIds&) = delete;

    bool contains(const std::string& id) const;
    // Whether the id is collected and, where its size was recorded, with this size.
    bool holds(const std::string& id, std::uint64_t size) const;
    std::size_t size() const;

    // The mail files of collected messages of this account (any scope) whose
    // content has this length and hash, with the record that stored them.
    std::vector<Stored> sameContent(std::uint64_t length, std::uint64_t hash) const;

    // Appends the stored record (a junk record for a junk message); the
    // ticket's flush makes it durable. Raises FileError.
    std::uint64_t recordStored(const std::string& id, const Stored& stored);
    // Appends the linked record (written at once, made durable with the
    // records after it). Raises FileError.
    void recordLinked(const std::string& id);
    // Appends the confirmed record and counts the id as collected. Raises FileError.
    std::uint64_t recordConfirmed(const std::string& id);
    // Appends the taken-back record: a stored message that was never listed.
    // A failure is remembered by this process, which settles it so again.
    void recordTakenBack(const std::string& id);
    // Appends the removed records and forgets the ids. Raises FileError.
    void recordRemoved(const std::vector<std::string>& ids);
    // 0 once everything up to ticket is on disk, else the errno of the flush.
    int syncThrough(std::uint64_t ticket);
    // Every record appended so far, on disk.
    int syncAll();

    // Notes a listing the provider gave in full (present: its ids). An id
    // leaves the file only once it was missing from several such listings;
    // a listing that is empty in keep mode, or much shorter than the one
    // before, does not count. The file is rewritten once most of this
    // scope's records are of ids that left. Raises FileError.
    void noteListing(const std::unordered_set<std::string>& present, bool keepMode);

    // Settles every stored record of every scope that has no outcome (done
    // at start, before any reader is let in). Raises FileError.
    static void settleAll(const std::string& path, const StoredCheck& check);

private:
    std::uint64_t append(const std::string& line);
    void compact(const std::unordered_set<std::string>& leaving);

    std::string path_;
    std::string scope_;
    mutable std::mutex mutex_;
    // Collected ids (as written) and the size recorded for each (0: not known).
    std::unordered_map<std::string, std::uint64_t> collected_;
    // Stored records of this process still waiting for their confirmation.
    std::unordered_map<std::string, Stored> pending_;
    // The content of the account's collected messages, by length and hash.
    std::multimap<std::pair<std::uint64_t, std::uint64_t>, Stored> contents_;
    std::shared_ptr<GroupSync> sync_;
    std::uint64_t lastTicket_ = 0;
};

// The scope of a provider mailbox: its kind, host, account and mailbox.
std::string collectedScope(const std::string& kind, const std::string& host, const std::string& account,
                           const std::string& mailbox);

// How an id stands in the file: printable ASCII as it is, anything else
// escaped behind a blank.
std::string collectedIdField(const std::string& id);

}  // namespace postbox
