#pragma once
// One local user's mail drop: name, password verifier, descriptive texts, the
// index file that lists its messages, and the numbered view a POP3 session works on.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/group_sync.h"
#include "store/index_log.h"
#include "store/mail_entry.h"

namespace postbox {

// What a delivery waits for before it is acknowledged: the flush of the log
// records it appended and, while the log file is new, of the folder holding it.
struct IndexLogCommit {
    std::shared_ptr<IndexLogWriter> log;
    std::uint64_t ticket = 0;
    std::shared_ptr<GroupSync> folder;
    std::uint64_t folderTicket = 0;
    // The log's length before and after the append, for taking it back.
    std::uint64_t lengthBefore = 0;
    std::uint64_t lengthAfter = 0;
};

// An index file's content as it stood when taken, with the postbox's index
// files held (no rewrite or log append comes between) until it is written or
// dropped. Taken with the directory lock held, written without it.
class IndexSnapshot {
public:
    IndexSnapshot(IndexSnapshot&&) = default;
    IndexSnapshot& operator=(IndexSnapshot&&) = default;

private:
    friend class Postbox;
    explicit IndexSnapshot(std::unique_lock<std::mutex> files) : files_(std::move(files)) {}
    std::unique_lock<std::mutex> files_;
    std::string bytes_;
    std::size_t records_ = 0;
    bool hashed_ = false;
};

// What a session learnt of one numbered message's mail file, outside the
// directory lock: its size, or why it is not served.
struct SessionFileCheck {
    enum class Problem { None, Missing, NotMailFile, Unreadable };
    Problem problem = Problem::None;
    FileErrorKind error = FileErrorKind::None;  // Unreadable: why
    std::uint64_t size = 0;                     // file length plus 2
};

class Postbox {
public:
    // password is in the stored form: empty (none) or the output of hashPassword.
    Postbox(std::string name, std::string password, std::string fullName, std::string emailAddress,
            std::string indexPath);
    Postbox(const Postbox&) = delete;
    Postbox& operator=(const Postbox&) = delete;

    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }
    const std::string& fullName() const { return fullName_; }
    const std::string& emailAddress() const { return emailAddress_; }
    const std::string& indexPath() const { return indexPath_; }
    void setFullName(std::string text) { fullName_ = std::move(text); }
    void setEmailAddress(std::string text) { emailAddress_ = std::move(text); }

    // Stores hashPassword(text), or nothing (no password) when text is empty.
    void setPassword(const std::string& text);
    // Stores a password already in the stored form (hashed beforehand, so
    // that the slow hash runs outside any lock).
    void setStoredPassword(std::string stored) { password_ = std::move(stored); }
    // True when there is no password, or when text is the stored password.
    bool checkPassword(const std::string& text) const;

    // The entries, the one added last first.
    std::list<MailEntry>& entries() { return entries_; }
    const std::list<MailEntry>& entries() const { return entries_; }

    bool indexUsable() const { return indexUsable_; }
    // The report of damage the last load found in the index log; empty when none.
    const std::string& logDamage() const { return logDamage_; }
    bool inSession() const { return inSession_; }

    // Puts a new entry first; false (nothing changes) while the index is not usable.
    bool addEntry(std::string sender, std::string mailFilePath, std::int32_t receivedTime,
                  MailEntryState state = MailEntryState::Present);
    // Reads the index file, then the entries its index log adds; false only
    // while a POP3 session holds the postbox.
    bool loadIndex();
    // Replaces the index file atomically with the entries that are not Deleted,
    // then removes the index log; entries marked by the POP3 session in
    // progress are written as Present. False when the index is not usable or
    // the file cannot be created; a failure while writing raises FileError and
    // leaves the previous file (and log) as they were.
    bool saveIndex();
    // saveIndex in two steps: the content is taken (under the directory lock;
    // none when the index is not usable) and written (without it; false when
    // another opener holds the index or it cannot be created, a failed write
    // raises FileError). The snapshot holds the postbox's index files meanwhile.
    std::optional<IndexSnapshot> snapshotIndex();
    bool writeIndex(IndexSnapshot snapshot);
    // Makes the newest count entries durable: appends them to the index log and
    // leaves in commit the flushes to wait for; once the log has grown past its
    // bound, rewrites the index instead (durable on return, commit stays empty).
    // False when the index is not usable or another opener holds the index
    // file; a failed write raises FileError.
    bool logNewEntries(std::size_t count, std::optional<IndexLogCommit>& commit);

    // ---- taking back a delivery that failed (the delivery's own step) ----
    // Whether logNewEntries(count) would append to the log, not rewrite the index.
    bool logTakes(std::size_t count) const;
    // Takes back the records of count entries that logNewEntries appended with
    // commit, when nothing was appended after them: the log is cut back to
    // its length before. The entries themselves stay for the caller to drop.
    // False (nothing changed) when the log moved on; raises FileError.
    bool cutBackLogged(const IndexLogCommit& commit, std::size_t count);

    // ---- session view (POP3); messages are numbered from 1 ----
    // Takes the postbox for one session and numbers its Present entries.
    bool openSession();
    // Looks at the mail file of every numbered message: those directly inside
    // mailboxFolder with a mail file's name are opened (never through a
    // symbolic link) and measured. Touches no entry, so it runs without the
    // directory lock while the session holds the postbox.
    std::vector<SessionFileCheck> checkSessionFiles(const std::string& mailboxFolder) const;
    // Keeps the numbered messages whose check found their file, with its size,
    // and numbers them again; the others leave the view. Under the lock.
    void applySessionFiles(const std::vector<SessionFileCheck>& checks);
    // openSession with the files checked at once, without the name rule (for
    // tools and tests); the paths of missing files go into missing.
    bool openSession(std::vector<std::string>* missing);
    // Ends the session; the entries whose deletion it committed leave the list.
    bool closeSession();
    int presentCount() const;
    // File length plus 2 as the session measured it; 0 outside the view.
    std::uint64_t messageSize(int n) const;
    std::uint64_t presentSize() const;
    MailEntry* messageEntry(int n) const;
    bool isUnavailable(int n) const;
    void markDeleted(int n);
    void unmarkDeleted(int n);
    void unmarkAll();
    int sessionCount() const { return static_cast<int>(sessionView_.size()); }
    // Mail files an IMAP reader took out while a POP3 session held the
    // postbox: that session still serves them, and they go with its deletions.
    std::set<std::string>& unlistAtSessionEnd() { return unlistAtSessionEnd_; }

    // The window's tree item for this postbox; set and read only by the window.
    void* treeItem = nullptr;

private:
    std::string name_;
    std::string password_;
    std::string fullName_;
    std::string emailAddress_;
    std::string indexPath_;
    bool indexHeldElsewhere();
    void openIndexHandle();
    IndexSnapshot takeSnapshot(std::unique_lock<std::mutex> files);
    bool writeSnapshot(IndexSnapshot& snapshot);
    void dropDeletedEntries();
    std::shared_ptr<IndexLogWriter> openLog();
    void forgetLog();

    std::list<MailEntry> entries_;
    bool indexUsable_ = false;
    // Held while the index file or its log is written, and guards the fields
    // below that describe them; taken after the directory lock, never before.
    std::mutex indexFiles_;
    // The index file as loaded or last saved, and the log that extends it.
    std::optional<IndexIdentity> indexIdentity_;  // none: not worked out since the last rewrite
    bool indexExists_ = false;
    std::size_t indexRecords_ = 0;
    std::shared_ptr<File> indexHandle_;  // open for the check of other openers' locks
    IndexLogContents::Status logStatus_ = IndexLogContents::Status::Missing;
    std::uint64_t logValidLength_ = 0;
    std::size_t logRecords_ = 0;
    bool logAppendable_ = true;  // false: the next entries rewrite the index instead
    std::string logDamage_;
    // Open only while deliveries wait for its flush, so no file of the
    // postbox stays open for writing between them.
    std::weak_ptr<IndexLogWriter> log_;
    std::shared_ptr<GroupSync> logFolder_;  // while the log file is new
    std::uint64_t logFolderTicket_ = 0;
    bool inSession_ = false;
    struct SessionMessage {
        MailEntry* entry;
        std::uint64_t size;
    };
    std::vector<SessionMessage> sessionView_;
    std::set<std::string> unlistAtSessionEnd_;
    // The view's Present messages and their sizes, kept as the session marks
    // and unmarks, so that STAT costs nothing however large the postbox.
    int viewPresent_ = 0;
    std::uint64_t viewPresentSize_ = 0;
    void countView();
};

}  // namespace postbox
