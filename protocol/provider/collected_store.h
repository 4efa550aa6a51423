#pragma once
// What collecting asks of the store besides MailDelivery: whether two mail
// files hold one message, which postboxes a delivery links into, whether the
// mail file a stored-id record names still holds its message, and taking a
// message that a crash left half listed back out of its postboxes.

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/provider/collected_ids.h"

namespace postbox {

class PostboxDirectory;

// Whether two mail files hold the same bytes from their given offsets on, for length bytes.
bool sameCopy(const std::string& a, std::uint64_t startA, const std::string& b, std::uint64_t startB,
              std::uint64_t length);

// The postbox names a delivery to these recipients links into, as
// MailDelivery chooses them. Called with the directory lock held.
std::vector<std::string> targetPostboxes(const PostboxDirectory& directory, const std::vector<std::string>& recipients);

// Whether the mail file still holds the content a stored record describes.
bool holdsContent(const CollectedIds::Stored& stored);

// Takes a message that a crash left listed in some of its postboxes only out
// of them again, so that it is collected anew; false when that cannot be
// done (a reader holds one of them, or an index cannot be rewritten): the
// message then stays where it is and counts as collected. Called with the
// directory lock held.
bool takeOutPartialListing(PostboxDirectory& directory, const std::string& mailFile);

}  // namespace postbox
