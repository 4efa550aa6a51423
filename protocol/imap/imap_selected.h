#pragma once
// The folder a session has selected, as the session has told its client:
// the messages by sequence number with the flags last reported, and what
// must still be told (expunges that could not be sent during a FETCH, STORE
// or SEARCH). Other sessions' changes come in through refresh.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "store/mail_folders.h"

namespace postbox {

// What a session keeps of each message: small, since a selected folder may
// hold a hundred thousand; the mail file is asked of the store when needed.
struct ViewMessage {
    std::uint32_t uid = 0;
    bool expunged = false;  // gone from the folder, not yet reported
    std::uint64_t modseq = 0;
    std::int64_t internalDate = 0;
    std::uint64_t size = 0;
    std::string flags;
};

struct RefreshMode {
    bool allowExpunge = true;
    bool condstore = false;  // MODSEQ in unsolicited FETCH
    bool qresync = false;    // VANISHED instead of EXPUNGE
};

class SelectedView {
public:
    SelectedView(MailFolders& folders, const MailFolder& folder, bool readOnly);

    const MailFolder& folder() const { return folder_; }
    bool readOnly() const { return readOnly_; }
    std::vector<ViewMessage>& messages() { return messages_; }
    const std::vector<ViewMessage>& messages() const { return messages_; }
    std::uint32_t count() const { return static_cast<std::uint32_t>(messages_.size()); }
    std::uint64_t highestModseq() const { return known_; }

    // Sequence number (from 1) of a UID; none when not in the view.
    std::optional<std::uint32_t> sequenceOf(std::uint32_t uid) const;
    // The highest UID in the view; 0 when empty.
    std::uint32_t lastUid() const { return messages_.empty() ? 0 : messages_.back().uid; }
    // Takes a change this session made itself, so that refresh does not report it again.
    void learn(const FolderMessage& changed);

    // Appends the untagged responses for what changed in the folder since the
    // view last looked: flag changes, new messages (EXISTS), and (when
    // allowed) expunges.
    void refresh(MailFolders& folders, const RefreshMode& mode, std::string& out);

private:
    void reportExpunges(const RefreshMode& mode, std::string& out);

    MailFolder folder_;
    bool readOnly_;
    std::vector<ViewMessage> messages_;
    std::uint64_t known_ = 0;         // highest mod-sequence taken in
    std::uint64_t seenChanges_ = 0;   // MailFolders::changeCount at the last look
    bool expungesPending_ = false;
};

// "FLAGS (...)" content for a message's flags text.
std::string flagList(const std::string& flags);

}  // namespace postbox
