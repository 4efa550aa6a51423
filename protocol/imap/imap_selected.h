#pragma once
// The folder a session has selected, as the session has told its client:
// the messages by sequence number with the flags last reported, and what
// must still be told (expunges that could not be sent during a FETCH, STORE
// or SEARCH). Other sessions' changes come in through refresh.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "store/mail_folders.h"

namespace postbox {

// A message's flags text (blank-separated, sorted), one copy shared by the
// messages of a view that have the same flags; reads as the text itself.
class FlagText {
public:
    FlagText() : text_(&empty()) {}
    explicit FlagText(const std::string* text) : text_(text) {}
    operator const std::string&() const { return *text_; }
    const std::string& text() const { return *text_; }

private:
    static const std::string& empty();
    const std::string* text_;
};

// What a session keeps of each message: small, since a selected folder may
// hold a hundred thousand; the mail file is asked of the store when needed.
struct ViewMessage {
    std::uint32_t uid = 0;
    bool expunged = false;  // gone from the folder, not yet reported
    bool recent = false;    // this session is the first told of it; flags then hold \Recent
    std::uint64_t modseq = 0;
    std::int64_t internalDate = 0;
    std::uint64_t size = 0;
    FlagText flags;
};

struct RefreshMode {
    bool allowExpunge = true;
    bool condstore = false;  // MODSEQ in unsolicited FETCH
    bool qresync = false;    // VANISHED instead of EXPUNGE
};

class SelectedView {
public:
    SelectedView(MailFolders& folders, const MailFolder& folder, bool readOnly);
    SelectedView(const SelectedView&) = delete;
    SelectedView& operator=(const SelectedView&) = delete;

    const MailFolder& folder() const { return folder_; }
    bool readOnly() const { return readOnly_; }
    std::vector<ViewMessage>& messages() { return messages_; }
    const std::vector<ViewMessage>& messages() const { return messages_; }
    std::uint32_t count() const { return static_cast<std::uint32_t>(messages_.size()); }
    std::uint64_t highestModseq() const { return known_; }
    std::uint32_t recentCount() const { return recent_; }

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
    // The shared copy of a flags text, with \Recent added for a recent message.
    FlagText flagText(std::string_view text, bool recent = false);
    void reportExpunges(const RefreshMode& mode, std::string& out);
    ViewMessage viewOf(const FolderMessage& message);
    // Marks the messages from index first on that are recent to this view:
    // claimed from the folder by a read-write view, only seen by a read-only one.
    void takeRecent(MailFolders& folders, std::size_t first);

    MailFolder folder_;
    bool readOnly_;
    std::vector<ViewMessage> messages_;
    std::uint64_t known_ = 0;         // highest mod-sequence taken in
    std::uint64_t seenChanges_ = 0;   // MailFolders::changeCount at the last look
    bool expungesPending_ = false;
    std::uint32_t recent_ = 0;  // messages of the view marked recent
    // The distinct flags texts of the view; their addresses stay put.
    std::unordered_set<std::string> flagTexts_;
    FlagText lastFlags_;
};

// "FLAGS (...)" content for a message's flags text.
std::string flagList(const std::string& flags);

}  // namespace postbox
