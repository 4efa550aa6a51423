#pragma once
// What a postbox holds for its IMAP readers beside its index: the folders
// (INBOX, which is the index itself, and the reader's own), the UIDs, flags
// and mod-sequences of their messages, the subscriptions and the parsed
// structure of each message. Kept in one SQLite database per postbox, in the
// folder "<index file>.imap" beside the index, with the mail files of the
// folders other than INBOX; every change is one transaction made durable
// before the call returns, so that a crash leaves each change whole or not
// at all. One object per postbox, shared by its sessions; every call takes
// its own lock.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postbox {

class SqliteDb;

inline constexpr const char* kInboxName = "INBOX";
inline constexpr char kFolderSeparator = '/';

struct MailFolder {
    std::int64_t id = 0;
    std::string name;
    std::uint32_t uidValidity = 0;
    std::uint32_t uidNext = 1;
    std::uint64_t highestModseq = 1;
    std::string specialUse;  // "\Sent" and the like; empty for none
    bool isInbox() const { return name == kInboxName; }
};

struct FolderMessage {
    std::uint32_t uid = 0;
    std::string flags;  // the flags and keywords, blank-separated, in sorted order
    std::uint64_t modseq = 0;
    std::int64_t internalDate = 0;  // seconds since 1970 UTC
    std::uint64_t size = 0;         // octets as IMAP serves the message
    std::string file;               // INBOX: the mail file the index names; else the folder's own file
};

// A message as a folder lists it, without its file: handed out row by row.
struct MessageRow {
    std::uint32_t uid = 0;
    std::uint64_t modseq = 0;
    std::int64_t internalDate = 0;
    std::uint64_t size = 0;
    std::string_view flags;  // valid during the call only
};

// A listed INBOX message as the postbox index has it.
struct ListedMail {
    std::string path;
    std::int64_t receivedTime = 0;
};

// A listed INBOX message as a part of a path, for a look at all of them.
struct ListedMailRef {
    std::string_view path;
    std::int64_t receivedTime = 0;
};

// What one look at INBOX against the index found to do, in one transaction.
struct InboxPlan {
    std::int64_t inbox = 0;
    std::vector<ListedMail> fresh;     // to get UIDs
    std::vector<std::uint32_t> gone;   // INBOX UIDs no longer listed
    // Listed copies of folder messages moving in, by mail file: their source.
    std::map<std::string, std::pair<std::int64_t, std::uint32_t>> movingIn;
    std::vector<std::string> intentsDone;
    std::vector<std::string> unlistingDone;  // no longer listed: no unlisting needed
    std::vector<std::string> stillListed;    // expunged by IMAP, still listed
};

enum class FolderResult { Ok, Exists, Missing, Refused };
enum class FlagChange { Replace, Add, Remove };

// What changed in a folder after a mod-sequence, read at one moment.
struct FolderChanges {
    std::vector<FolderMessage> changed;  // added or given new flags, by UID
    std::vector<std::uint32_t> expunged;
    std::uint64_t highestModseq = 0;     // everything up to it is in the lists
};

struct FlagUpdate {
    std::vector<FolderMessage> changed;  // with their new flags and mod-sequence
    std::vector<std::uint32_t> refused;  // modified since UNCHANGEDSINCE
};

// One source message and the UID it got in the destination.
struct UidPair {
    std::uint32_t from = 0;
    std::uint32_t to = 0;
};

class MailFolders {
public:
    // Opens the state of the postbox whose index file is at indexPath, making
    // it with the folders every postbox has when missing. Raises on failure.
    explicit MailFolders(const std::string& indexPath);
    ~MailFolders();
    MailFolders(const MailFolders&) = delete;
    MailFolders& operator=(const MailFolders&) = delete;

    static std::string stateFolderOf(const std::string& indexPath);
    // Whether a postbox has IMAP state.
    static bool exists(const std::string& indexPath);
    // Removes the postbox's folders, their mail files and the state.
    static void remove(const std::string& indexPath);

    // ---- folders ----
    std::vector<MailFolder> folders();
    // INBOX in any case; the others as written.
    std::optional<MailFolder> folder(const std::string& name);
    // Makes the folder and any missing folder above it.
    FolderResult create(const std::string& name);
    // The folder and its messages go (their files with them); folders below it stay.
    FolderResult removeFolder(const std::string& name);
    // Renames the folder and every folder below it.
    FolderResult rename(const std::string& from, const std::string& to);
    std::set<std::string> subscriptions();
    void subscribe(const std::string& name, bool on);

    // ---- messages ----
    std::vector<FolderMessage> messages(std::int64_t folderId);
    // The folder's messages by UID, one call each, without copying them out.
    void forEachMessage(std::int64_t folderId, const std::function<void(const MessageRow&)>& each);
    std::size_t messageCount(std::int64_t folderId);
    // The messages changed (flags) or added after modseq, by UID.
    std::vector<FolderMessage> changedSince(std::int64_t folderId, std::uint64_t modseq);
    // Both of the above and the folder's highest mod-sequence, read together.
    FolderChanges changesSince(std::int64_t folderId, std::uint64_t modseq);
    // The UIDs expunged after modseq.
    std::vector<std::uint32_t> expungedSince(std::int64_t folderId, std::uint64_t modseq);
    std::optional<FolderMessage> message(std::int64_t folderId, std::uint32_t uid);
    // The UID of the message whose file is path; 0 when none.
    std::uint32_t uidOfFile(std::int64_t folderId, const std::string& path);

    // Stores a message (in its stored form) in a folder other than INBOX;
    // durable on return. Returns its UID.
    std::uint32_t append(std::int64_t folderId, const std::string& storedBytes, const std::string& flags,
                         std::int64_t internalDate);
    // Sets flags on every UID of uids still in the folder, except those whose
    // mod-sequence is above unchangedSince (when given).
    FlagUpdate changeFlags(std::int64_t folderId, const std::vector<std::uint32_t>& uids, FlagChange how,
                           const std::set<std::string>& flags, std::optional<std::uint64_t> unchangedSince);
    // Takes the UIDs out of the folder. For INBOX the messages' mail files
    // are returned: the index still lists them, and they are recorded as to
    // be unlisted (see unlisting) until forgetUnlisted is told they went.
    std::vector<std::string> expunge(std::int64_t folderId, const std::vector<std::uint32_t>& uids);
    // Copies (or with move, moves) the UIDs to a folder other than INBOX, in
    // one transaction: the destination's new UIDs, in the order of the source's.
    std::vector<UidPair> copy(std::int64_t fromId, const std::vector<std::uint32_t>& uids, std::int64_t toId,
                              bool move, std::vector<std::string>* unlistFromInbox = nullptr);
    // The date APPEND gave a message that the delivery listed with its own time.
    void setInternalDate(std::int64_t folderId, std::uint32_t uid, std::int64_t date);
    // The message's parsed structure as cached; empty when not yet.
    std::string structure(std::int64_t folderId, std::uint32_t uid);
    void setStructure(std::int64_t folderId, std::uint32_t uid, const std::string& bytes);

    // ---- recent messages ----
    // The UID above which the folder's messages are recent: no session that
    // opened the folder for changes has been told of them.
    std::uint32_t recentAbove(const MailFolder& folder);
    // A session that opened the folder for changes is told of its messages
    // up to lastUid: those above the mark before (returned) are recent to it
    // alone, and the mark moves up to lastUid.
    std::uint32_t claimRecent(const MailFolder& folder, std::uint32_t lastUid);
    // How many messages are above the mark.
    std::size_t recentCount(const MailFolder& folder);

    // ---- INBOX against the postbox index ----
    // Brings INBOX in step with what the index lists: new mail gets the next
    // UIDs (oldest first), mail no longer listed is expunged. Returns the
    // listed mail files IMAP took out that the index still has to let go of.
    std::vector<std::string> syncInbox(const std::vector<ListedMail>& listed);
    // syncInbox in two steps: the look, with each listed path given as what
    // follows prefix (listed is reordered), and the change.
    InboxPlan planInbox(std::string_view prefix, std::vector<ListedMailRef>& listed);
    std::vector<std::string> applyInbox(InboxPlan& plan);
    // syncInbox when the index lists exactly what it listed at the last look
    // plus added: only those are looked at. Not before the first syncInbox.
    std::vector<std::string> takeInNewInbox(const std::vector<ListedMail>& added);
    // The mail files IMAP took out of INBOX that the index may still list.
    std::set<std::string> unlisting();
    void forgetUnlisted(const std::vector<std::string>& paths);
    // A folder message on its way into INBOX under mail file path: recorded
    // before the delivery, so that after a crash it is in one place only.
    void beginMoveIn(std::int64_t folderId, std::uint32_t uid, const std::string& path);
    // The delivery ended. When it listed path, the next syncInbox gives the
    // copy the source's flags and expunges the source, in one transaction;
    // when it did not, the record goes.
    void finishMoveIn(const std::string& path, bool delivered);

    // Reads a message's bytes as IMAP serves them.
    static std::string servedBytes(const std::string& file);
    // Mod-sequence of the latest change of any folder, to tell sessions apart cheaply.
    std::uint64_t changeCount() const { return changes_; }

    // ---- batched reads ----
    // What FETCH and SEARCH read of a message beside the session's view of it.
    struct StoredParts {
        std::uint32_t uid = 0;
        std::string file;       // empty unless asked for
        std::string structure;  // empty when not cached yet, or not asked for
    };
    // The mail files and cached structures of many UIDs in one read, by
    // ascending UID; UIDs no longer in the folder are left out.
    std::vector<StoredParts> storedParts(std::int64_t folderId, std::vector<std::uint32_t> uids, bool withFile,
                                         bool withStructure);
    // The entry of uid in what storedParts returned; null when it has none.
    static const StoredParts* partsOf(const std::vector<StoredParts>& parts, std::uint32_t uid);
    // Keeps the parsed structures of many messages in one transaction.
    void setStructures(std::int64_t folderId, const std::vector<std::pair<std::uint32_t, std::string>>& structures);
    // A mail file's bytes as stored, into bytes (whose memory is reused);
    // raises FileError when it is gone or cannot be read.
    static void readStored(const std::string& file, std::string& bytes);

private:
    std::int64_t inboxIdLocked();
    std::uint32_t recentMarkLocked(const MailFolder& folder);
    void applyInboxPlan(InboxPlan& plan);
    void makeSchema();
    void makeStandardFolders();
    void removeStrayFiles();
    std::int64_t nextValue(const char* key, std::int64_t start);
    std::uint64_t bumpModseq(std::int64_t folderId);
    std::uint32_t takeUid(std::int64_t folderId, std::uint32_t count);
    void recordExpunged(std::int64_t folderId, std::uint32_t uid, std::uint64_t modseq);
    void removeIfUnreferenced(const std::vector<std::string>& files);
    std::string newFolderFile();
    std::optional<MailFolder> folderLocked(const std::string& name);
    FolderResult createLocked(const std::string& name, const std::string& specialUse, bool subscribe);
    void dropFolderLocked(std::int64_t id, std::vector<std::string>& files);

    std::mutex mutex_;
    std::string folder_;  // the state folder
    std::unique_ptr<SqliteDb> db_;
    std::atomic<std::uint64_t> changes_{0};
    bool movesRecovered_ = false;
};

// Flag text helpers: the blank-separated form the store keeps.
std::set<std::string> splitFlags(const std::string& text);
std::string joinFlags(const std::set<std::string>& flags);

}  // namespace postbox
