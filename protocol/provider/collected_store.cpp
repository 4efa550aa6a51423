#include "protocol/provider/collected_store.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "core/server_context.h"
#include "platform/file.h"
#include "protocol/provider/header_routing.h"
#include "protocol/provider/junk_delivery.h"
#include "protocol/mail_delivery.h"
#include "store/index_log.h"
#include "store/mail_folders.h"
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

StoredSettler::StoredSettler(PostboxDirectory& directory) : directory_(directory)
{
    for (const auto& [key, postbox] : directory.postboxes())
        for (const auto& entry : postbox->entries())
            if (entry.state != MailEntryState::Deleted)
                listedIn_[entry.mailFilePath].push_back(postbox->name());
}

CollectedIds::Outcome StoredSettler::operator()(const CollectedIds::Stored& stored)
{
    using Outcome = CollectedIds::Outcome;
    if (stored.junk)
        return junkOutcome(stored);
    const auto found = listedIn_.find(stored.mailFile);
    // The mail file is on disk before its record: a file gone, or holding
    // another message under its name, was removed by a reader's deletion.
    const bool here = holdsContent(stored);
    if (!here)
        return stored.fileFirst ? Outcome::Collected : Outcome::TakenBack;
    if (found == listedIn_.end()) {
        takenBack_.push_back(stored.mailFile);
        return Outcome::TakenBack;
    }
    // A reader may have seen it in the postboxes that list it: it stays
    // there and goes into the others too.
    std::vector<std::string> missing;
    for (const auto& name : stored.postboxes)
        if (std::find(found->second.begin(), found->second.end(), name) == found->second.end())
            missing.push_back(name);
    // Once every link was made, a postbox missing it had it taken by a reader.
    if (missing.empty() || stored.linked)
        return Outcome::Collected;
    found->second.insert(found->second.end(), missing.begin(), missing.end());
    incomplete_.emplace_back(stored.mailFile, std::move(missing));
    return Outcome::Completing;
}

CollectedIds::Outcome StoredSettler::junkOutcome(const CollectedIds::Stored& stored)
{
    using Outcome = CollectedIds::Outcome;
    std::vector<std::shared_ptr<Postbox>> missing;
    std::size_t appended = 0;
    try {
        for (std::size_t i = 0; i < stored.postboxes.size(); ++i) {
            const auto postbox = directory_.find(stored.postboxes[i]);
            const auto mark = i < stored.marks.size() ? parseJunkMark(stored.marks[i]) : std::nullopt;
            if (!postbox || !mark) {
                ++appended;  // gone since, or a record it cannot tell from: nothing to give
                continue;
            }
            JunkFolder folder(postbox);
            if (folder.find(*mark, stored) == JunkFolder::Found::Absent)
                missing.push_back(postbox);
            else
                ++appended;
        }
    } catch (const std::exception&) {
        // A postbox's folders cannot be read now: no outcome, the next reading settles it.
        return Outcome::Completing;
    }
    if (missing.empty()) {
        junkSettled_.push_back(stored);
        return Outcome::Collected;
    }
    if (appended == 0) {
        junkSettled_.push_back(stored);
        return Outcome::TakenBack;
    }
    junkIncomplete_.emplace_back(stored, std::move(missing));
    return Outcome::Completing;
}

void StoredSettler::complete(ServerContext& context)
{
    for (auto& [stored, postboxes] : std::exchange(junkIncomplete_, {})) {
        // Its mail file is kept until every append is made.
        if (!holdsContent(stored))
            continue;
        try {
            std::string bytes;
            MailFolders::readStored(stored.mailFile, bytes);
            for (const auto& postbox : postboxes) {
                JunkFolder folder(postbox);
                folder.append(bytes);
                folder.announce(context);
            }
        } catch (const std::exception& error) {
            context.log(kLogJunkAppendFailed + std::string(error.what()));
        }
    }
    // A junk message's mail file only carried it into the folders.
    for (const auto& stored : std::exchange(junkSettled_, {}))
        if (holdsContent(stored))
            removeFile(stored.mailFile);
    for (const auto& mailFile : std::exchange(takenBack_, {}))
        removeFile(mailFile);
    for (const auto& [mailFile, postboxes] : std::exchange(incomplete_, {})) {
        MailDelivery delivery(context);
        if (!delivery.adopt(mailFile))
            continue;
        std::string sender;
        try {
            sender = routeHeaderBlock(readHeaderBlock(mailFile), std::string()).sender;
        } catch (const std::exception&) {
        }
        // The postbox names serve as recipients; a failure is logged by the delivery.
        delivery.deliver(sender, postboxes);
    }
}

namespace {

// The collected-ids files in the folder: the first account's, and one for each other account.
std::vector<std::string> collectedIdsFiles(const std::string& folder)
{
    std::vector<std::string> paths;
    const std::string prefix = "collected-ids";
    std::error_code error;
    for (const auto& item : std::filesystem::directory_iterator(folder, error)) {
        const std::string name = item.path().filename().string();
        if (name.rfind(prefix, 0) == 0 && name.size() > 4 && name.compare(name.size() - 4, 4, ".log") == 0)
            paths.push_back(item.path().string());
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

void settleCollectedFile(ServerContext& context, const std::string& path)
{
    try {
        std::optional<StoredSettler> settler;
        {
            DirectoryGuard guard(context);
            settler.emplace(guard.directory());
            CollectedIds::settleAll(path, std::ref(*settler));
        }
        settler->complete(context);
    } catch (const FileError& error) {
        context.log(std::string("The collected-ids file cannot be settled: ") + error.what());
    }
}

}  // namespace

void settleCollectedMessages(ServerContext& context)
{
    const std::string& folder = context.settings().mailboxPath;
    if (folder.empty())
        return;
    for (const std::string& path : collectedIdsFiles(folder))
        settleCollectedFile(context, path);
}

}  // namespace postbox
