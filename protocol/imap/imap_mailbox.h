#pragma once
// One postbox as its IMAP sessions share it: the postbox, its folder state,
// and INBOX kept in step with the postbox index. Sessions of one postbox get
// the same object while any of them holds it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/mail_folders.h"

namespace postbox {

class Postbox;
class ServerContext;

class ImapMailbox {
public:
    ImapMailbox(std::shared_ptr<Postbox> postbox, const std::string& indexPath);

    // The shared object of the postbox, made (and its state opened) when no
    // session holds one. Raises when the state cannot be opened.
    static std::shared_ptr<ImapMailbox> of(const std::shared_ptr<Postbox>& postbox);

    Postbox& postbox() const { return *postbox_; }
    const std::shared_ptr<Postbox>& postboxPtr() const { return postbox_; }
    MailFolders& folders() { return folders_; }

    // Brings INBOX in step with the index when the index changed since the
    // last time (or always, with force). Mail the index put first since the
    // last look is taken in by itself when nothing else changed; any other
    // change compares the whole index with INBOX.
    void syncInbox(ServerContext& context, bool force = false);
    // Takes mail files IMAP expunged from INBOX out of the index (the one
    // removal step), now or at the end of the POP3 session that holds it.
    void unlist(ServerContext& context, const std::vector<std::string>& paths);
    // Tells the other sessions of the postbox that its IMAP state changed.
    void announce(ServerContext& context);
    // Holds back every syncInbox and unlist of the postbox while the lock is
    // held (so none may be called meanwhile): a COPY into INBOX lists its
    // copies one by one, and none gets a UID before all are in or taken back.
    std::unique_lock<std::mutex> holdSyncs() { return std::unique_lock(sync_); }

private:
    // What the index listed at the last look, to tell new mail at its head
    // from any other change.
    struct IndexSight {
        std::uint64_t newestId = 0;  // the entry first in the list; 0 when empty
        std::uint64_t print = 0;     // a mix of the ids of the entries shown
        std::size_t listed = 0;      // the entries shown, mail files or not
    };
    // Walks the index (directory lock held): the sight now, and in added
    // the entries put first since before (newestId: before's, or 0 when
    // that entry is gone) with the mail files among them in addedMail.
    IndexSight look(ServerContext& context, const IndexSight& before, IndexSight& added,
                    std::vector<ListedMail>& addedMail) const;
    // What the index lists now, copied (directory lock held) for a look
    // at all of it after the lock is given back; mail points into names.
    struct ListedCopy {
        std::string prefix;  // of every listed path: the mailbox folder
        std::string names;   // the rest of each, one after the other
        std::vector<ListedMailRef> mail;
    };
    void copyListed(ServerContext& context, ListedCopy& copy) const;
    void unlistStill(ServerContext& context, const std::vector<std::string>& still);

    std::shared_ptr<Postbox> postbox_;
    MailFolders folders_;
    std::mutex sync_;  // taken before the directory lock, never after
    bool synced_ = false;
    std::uint64_t syncedGeneration_ = 0;
    IndexSight sight_;
    bool unlistingPending_ = false;  // mail IMAP expunged the index still lists
};

// A message's bytes as IMAP serves them, its file asked of the store; raises
// FileError when it is gone or cannot be read.
std::string servedBytesOf(MailFolders& folders, std::int64_t folderId, std::uint32_t uid);

}  // namespace postbox
