/*
 * Derives a message's UIDL id by hashing its stored fields together with its size, then numbers
 * repeats within a session. An id depends on nothing but those inputs, while a repeat's suffix
 * also depends on the messages before it.
 */
#include "protocol/pop3/pop3_unique_id.h"

#include <sodium.h>

#include <map>

#include "store/postbox.h"

namespace postbox {

namespace {

std::string baseName(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string messageUniqueId(const MailEntry& entry, std::uint64_t size)
{
    // Fields joined with zero bytes, which none of them holds.
    std::string material = baseName(entry.mailFilePath);
    material += '\0';
    material += std::to_string(entry.receivedTime);
    material += '\0';
    material += entry.sender;
    material += '\0';
    material += std::to_string(size);

    unsigned char digest[16];
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(material.data()),
                       material.size(), nullptr, 0);
    char hex[sizeof digest * 2 + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

std::vector<std::string> sessionUniqueIds(const Postbox& postbox)
{
    std::vector<std::string> ids;
    std::map<std::string, int> seen;
    for (int n = 1; n <= postbox.sessionCount(); ++n) {
        std::string id = messageUniqueId(*postbox.messageEntry(n), postbox.messageSize(n));
        // The count is kept under the bare id and read before it is raised: the first of three
        // equal ids reads 0 and stays bare, the second reads 1 and gets "-2", the third "-3".
        if (const int earlier = seen[id]++; earlier > 0)
            id += "-" + std::to_string(earlier + 1);
        ids.push_back(std::move(id));
    }
    return ids;
}

}  // namespace postbox
