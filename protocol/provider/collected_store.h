#pragma once
// What collecting asks of the store besides MailDelivery: whether two mail
// files hold one message, which postboxes a delivery links into, whether the
// mail file a stored-id record names still holds its message, and settling
// the stored records that have no outcome.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "protocol/provider/collected_ids.h"

namespace postbox {

class Postbox;
class PostboxDirectory;
class ServerContext;

// Whether two mail files hold the same bytes from their given offsets on, for length bytes.
bool sameCopy(const std::string& a, std::uint64_t startA, const std::string& b, std::uint64_t startB,
              std::uint64_t length);

// The postbox names a delivery to these recipients links into, as
// MailDelivery chooses them. Called with the directory lock held.
std::vector<std::string> targetPostboxes(const PostboxDirectory& directory, const std::vector<std::string>& recipients);

// Whether the mail file still holds the content a stored record describes.
bool holdsContent(const CollectedIds::Stored& stored);

// Decides the outcome of stored records without one from what the postboxes
// list: listed in all its postboxes, or listed nowhere while its file is
// gone (only a reader removes a listed message's file), the message counts
// as collected; listed nowhere with its file still here it was never served
// and is taken back; listed in some of its postboxes only it counts as
// collected and is to be linked into the others, unless its links were all
// made (a reader took it from the others). A junk record is settled by
// each postbox's Junk folder instead (see junk_delivery.h): appended
// everywhere (or taken by a reader) it counts as collected, appended nowhere
// it is taken back, appended to some only it goes into the others' too.
// complete() then removes the files taken back and makes the links and
// appends, once the outcomes are on disk. Used with the directory lock held,
// for as long as that lock is held.
class StoredSettler {
public:
    explicit StoredSettler(PostboxDirectory& directory);
    CollectedIds::Outcome operator()(const CollectedIds::Stored& stored);
    // Removes the mail files taken back, and links the messages found listed
    // in some of their postboxes only into the others. Called once the
    // directory lock is given back.
    void complete(ServerContext& context);
    // The postboxes that list the mail file.
    std::vector<std::string> listers(const std::string& mailFile) const
    {
        const auto found = listedIn_.find(mailFile);
        return found == listedIn_.end() ? std::vector<std::string>() : found->second;
    }

private:
    CollectedIds::Outcome junkOutcome(const CollectedIds::Stored& stored);

    PostboxDirectory& directory_;
    std::unordered_map<std::string, std::vector<std::string>> listedIn_;  // mail file -> postbox names
    std::vector<std::pair<std::string, std::vector<std::string>>> incomplete_;  // mail file, postboxes missing
    std::vector<std::string> takenBack_;  // mail files
    // Junk messages still to be appended to some postboxes, and those whose
    // mail file is no longer needed once settled.
    std::vector<std::pair<CollectedIds::Stored, std::vector<std::shared_ptr<Postbox>>>> junkIncomplete_;
    std::vector<CollectedIds::Stored> junkSettled_;
};

// Settles every stored record without an outcome, of every provider
// mailbox; done at start, before the servers let anyone in. A failure is logged.
void settleCollectedMessages(ServerContext& context);

}  // namespace postbox
