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
    // last time (or always, with force).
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
    std::shared_ptr<Postbox> postbox_;
    MailFolders folders_;
    std::mutex sync_;  // taken before the directory lock, never after
    bool synced_ = false;
    std::uint64_t syncedGeneration_ = 0;
};

// A message's bytes as IMAP serves them, its file asked of the store; raises
// FileError when it is gone or cannot be read.
std::string servedBytesOf(MailFolders& folders, std::int64_t folderId, std::uint32_t uid);

}  // namespace postbox
