#pragma once
// Mail the provider filed as spam goes into the Junk folder of each postbox
// it is for, with the keyword $Junk, so that an IMAP reader sees the
// provider's verdict; a POP3 reader, who sees no folders, is not given it.
//
// Collected exactly once, as mail for the INBOX is: the collected-ids file
// gets a junk record before the appends (naming, for each postbox, where its
// Junk folder stood: UIDVALIDITY, UIDNEXT and mod-sequence), and the
// confirmation after them. Appends into Junk folders are made one at a time,
// so that a start after a crash between the two can tell for each postbox
// whether its append happened: a message with the same content at or above
// that UIDNEXT is the one appended; a message expunged since (a reader may
// have taken it) counts as appended too (a reader's own message, appended
// and expunged there in that same moment, would be taken for it); otherwise
// it never was.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/provider/collected_ids.h"

namespace postbox {

class ImapMailbox;
class Postbox;
class ServerContext;

inline constexpr const char* kJunkFolderName = "Junk";
inline constexpr const char* kJunkKeyword = "$Junk";
// Follows "Mail received from SENDER".
inline constexpr const char* kLogJunkReceivedSuffix = " into the Junk folder";
// Followed by the reason.
inline constexpr const char* kLogJunkAppendFailed = "A collected message could not be put into a Junk folder: ";

// Where a Junk folder stood before an append.
struct JunkMark {
    std::uint32_t uidValidity = 0;
    std::uint32_t uidNext = 0;
    std::uint64_t modseq = 0;
};
std::string junkMarkText(const JunkMark& mark);
std::optional<JunkMark> parseJunkMark(const std::string& text);

// One postbox's Junk folder, through the IMAP state its sessions share.
class JunkFolder {
public:
    // Made when the postbox has none (a reader removed it). Raises when the
    // postbox's state cannot be opened.
    explicit JunkFolder(const std::shared_ptr<Postbox>& postbox);

    JunkMark mark();
    // Stores the message (its mail file's bytes) with $Junk; durable on return. Raises.
    void append(const std::string& storedBytes);
    // Tells the postbox's IMAP sessions of the change.
    void announce(ServerContext& context);

    enum class Found { Appended, Taken, Absent };
    // What became of an append begun at mark of a message with the content
    // stored describes (its start, length and hash).
    Found find(const JunkMark& mark, const CollectedIds::Stored& stored);
    const std::shared_ptr<ImapMailbox>& mailbox() const { return mailbox_; }

private:
    std::shared_ptr<ImapMailbox> mailbox_;
    std::int64_t folderId_ = 0;
    std::uint32_t uidValidity_ = 0;
};

// Keeps the IMAP state of the postboxes it was given open while it lives
// (one pass of a collection), so that each junk message does not open it anew.
class OpenJunkFolders {
public:
    void keep(const JunkFolder& folder);

private:
    std::mutex mutex_;
    std::vector<std::shared_ptr<ImapMailbox>> open_;
};

// Puts the collected message whose finished mail file stored names into the
// Junk folder of each postbox its recipients name (the default postbox when
// they name none), one message at a time: the junk record, with where each
// folder stood, is durable before the appends, the confirmation follows
// them. hold is called with the name of each test hook's variable on the
// way. False when it stays on the provider (logged).
bool deliverToJunkFolders(ServerContext& context, CollectedIds& ids, const std::string& id,
                          CollectedIds::Stored& stored, const std::vector<std::string>& recipients,
                          const std::string& sender, OpenJunkFolders& open, void (*hold)(const char* variable));

// Of the records of messages collected before with the same content, one
// that went into the Junk folders and is in one of them still (a new
// UIDVALIDITY at the provider, another name of its server): the message is
// recorded as collected under it and not put there again.
std::optional<CollectedIds::Stored> junkCopyHere(ServerContext& context,
                                                 const std::vector<CollectedIds::Stored>& candidates);

// With ?junk=inbox: gives the collected message's INBOX copy in each postbox
// the keyword $Junk. A failure leaves the message without it.
void markInboxJunk(ServerContext& context, const std::string& mailFile, const std::vector<std::string>& postboxes);

}  // namespace postbox
