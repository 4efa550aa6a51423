#pragma once
// The unique-ids of UIDL. An id is made from what the postbox's index keeps of
// a message (its mail file's name, its time of receipt and its sender) and
// from the mail file's length, which never changes: the same message has the
// same id in every session and after every restart. A mail file name used
// again after a crash set the counter back comes with another time of
// receipt, and so with another id.

#include <cstdint>
#include <string>
#include <vector>

#include "store/mail_entry.h"

namespace postbox {

class Postbox;

// 32 lower-case hex digits.
std::string messageUniqueId(const MailEntry& entry, std::uint64_t size);

// The ids of the session's messages 1 to N (index n - 1). Entries that
// cannot be told apart (the same message listed twice, for two recipients of
// this postbox) get "-2", "-3", ... after the id, in number order. Call with
// the directory lock held; raises FileError as Postbox::messageSize does.
std::vector<std::string> sessionUniqueIds(const Postbox& postbox);

}  // namespace postbox
