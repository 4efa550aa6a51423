#include "protocol/provider/collected_store.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "platform/file.h"
#include "protocol/mail_delivery.h"
#include "store/index_log.h"
#include "store/postbox_directory.h"

namespace postbox {

// Whether two mail files hold the same bytes from their given offsets on.
bool sameCopy(const std::string& a, std::uint64_t startA, const std::string& b, std::uint64_t startB,
              std::uint64_t length)
{
    FileErrorKind error{};
    auto fileA = File::open(a, FileAccess::Read, FileShare::ReadWrite, error);
    auto fileB = File::open(b, FileAccess::Read, FileShare::ReadWrite, error);
    if (!fileA || !fileB)
        return false;
    auto skip = [](File& file, std::uint64_t count) {
        return ::lseek(file.fd(), static_cast<off_t>(count), SEEK_SET) == static_cast<off_t>(count);
    };
    if (!skip(*fileA, startA) || !skip(*fileB, startB))
        return false;
    std::vector<char> blockA(65536), blockB(65536);
    while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, blockA.size()));
        std::size_t gotA = 0, gotB = 0;
        while (gotA < want)
            if (std::size_t n = fileA->read(blockA.data() + gotA, want - gotA))
                gotA += n;
            else
                return false;
        while (gotB < want)
            if (std::size_t n = fileB->read(blockB.data() + gotB, want - gotB))
                gotB += n;
            else
                return false;
        if (std::memcmp(blockA.data(), blockB.data(), want) != 0)
            return false;
        length -= want;
    }
    return true;
}

// The postbox names a delivery to these recipients links into, as
// MailDelivery chooses them. Called with the directory lock held.
std::vector<std::string> targetPostboxes(const PostboxDirectory& directory, const std::vector<std::string>& recipients)
{
    std::vector<std::string> names;
    bool toDefault = recipients.empty();
    auto add = [&names](const std::string& name) {
        if (std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(name);
    };
    for (const auto& recipient : recipients) {
        auto postbox = directory.findRecipient(postboxNameOf(recipient));
        if (!postbox || directory.isDefault(postbox.get()))
            toDefault = true;
        else
            add(postbox->name());
    }
    if (toDefault && directory.defaultPostbox())
        add(directory.defaultPostbox()->name());
    return names;
}

// Whether the mail file still holds the content a stored record describes.
bool holdsContent(const CollectedIds::Stored& stored)
{
    FileErrorKind error{};
    auto file = File::open(stored.mailFile, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file || file->length() != stored.length || stored.start > stored.length)
        return false;
    if (::lseek(file->fd(), static_cast<off_t>(stored.start), SEEK_SET) != static_cast<off_t>(stored.start))
        return false;
    ContentHash hash;
    std::vector<char> block(65536);
    while (std::size_t got = file->read(block.data(), block.size()))
        hash.add(block.data(), got);
    return hash.length() == stored.length - stored.start && hash.value() == stored.hash;
}

// Takes a message that a crash left listed in some of its postboxes only out
// of them again, so that it is collected anew; false when that cannot be
// done (a reader holds one of them, or an index cannot be rewritten): the
// message then stays where it is and counts as collected.
bool takeOutPartialListing(PostboxDirectory& directory, const std::string& mailFile)
{
    std::vector<std::shared_ptr<Postbox>> holding;
    for (const auto& [key, postbox] : directory.postboxes())
        for (const auto& entry : postbox->entries())
            if (entry.mailFilePath == mailFile && entry.state != MailEntryState::Deleted) {
                if (postbox->inSession())
                    return false;
                holding.push_back(postbox);
                break;
            }
    for (const auto& postbox : holding) {
        auto& entries = postbox->entries();
        std::vector<MailEntry> taken;
        for (auto it = entries.begin(); it != entries.end();) {
            if (it->mailFilePath == mailFile && it->state != MailEntryState::Deleted) {
                taken.push_back(*it);
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
        bool saved = false;
        try {
            saved = postbox->saveIndex();
        } catch (const FileError&) {
        }
        if (!saved) {
            for (auto it = taken.rbegin(); it != taken.rend(); ++it)
                entries.push_front(*it);
            return false;
        }
    }
    removeFile(mailFile);
    return true;
}

}  // namespace postbox
