/*
 * Checks the mail folders once at start-up and writes what it finds to the log, changing nothing
 * on disk. Folder permissions come first; then the files named by postbox entries are gathered as
 * device and inode pairs, and a scan of the mailbox folder counts the mail files missing from that
 * set. The directory is read without its lock, so this has to run before the workers start.
 */
#include "core/startup_report.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string_view>
#include <utility>

#include "core/server_context.h"
#include "platform/file.h"

namespace postbox {

namespace {

using FileIdentity = std::pair<dev_t, ino_t>;

// A mail file's name: upper-case hexadecimal digits, then ".pof".
bool isMailFileName(const std::string& name)
{
    constexpr std::string_view kExtension = ".pof";
    const std::string_view text(name);
    // The <= also turns away a bare ".pof", which would otherwise pass with no digits to check;
    // "1A.pof" leaves "1A".
    if (text.size() <= kExtension.size() || text.substr(text.size() - kExtension.size()) != kExtension)
        return false;
    const std::string_view digits = text.substr(0, text.size() - kExtension.size());
    return digits.find_first_not_of("0123456789ABCDEF") == std::string_view::npos;
}

// The files the postboxes list, by identity, so that any spelling of a path counts.
std::set<FileIdentity> listedFiles(const PostboxDirectory& directory)
{
    std::set<FileIdentity> listed;
    for (const auto& [key, postbox] : directory.postboxes()) {
        for (const auto& entry : postbox->entries()) {
            struct stat st {};
            // An entry marked Deleted does not claim its file, so one it left behind is counted as
            // unlisted.
            if (entry.state != MailEntryState::Deleted && ::stat(entry.mailFilePath.c_str(), &st) == 0)
                listed.emplace(st.st_dev, st.st_ino);
        }
    }
    return listed;
}

void reportUnlistedMailFiles(ServerContext& context, std::time_t startedAt)
{
    const std::string& folder = context.settings().mailboxPath;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    // A folder that cannot be opened, an empty path included, ends the scan without a log line.
    if (!dir)
        return;
    const std::set<FileIdentity> listed = listedFiles(context.directory());
    std::uint64_t count = 0;
    std::uint64_t bytes = 0;
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string name = item->d_name;
        struct stat st {};
        if (!isMailFileName(name) || ::stat(joinPath(folder, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // st_mtime holds whole seconds, so a file written in the very second of startedAt is
        // passed over as new.
        if (st.st_mtime >= startedAt || listed.count({st.st_dev, st.st_ino}))
            continue;
        ++count;
        bytes += static_cast<std::uint64_t>(st.st_size);
    }
    if (count > 0)
        context.log("Mail files that no postbox lists: " + std::to_string(count) + " files of " +
                    std::to_string(bytes) + " bytes in all, in " + folder + "; they are kept");
}

}  // namespace

void reportStartupFindings(ServerContext& context, const std::string& storePath, std::time_t startedAt)
{
    const std::string& mailbox = context.settings().mailboxPath;
    if (!mailbox.empty() && writableByOthers(mailbox))
        context.log("Warning: the mailbox folder " + mailbox + " can be written by other users");
    const std::string storeFolder = folderOf(storePath);
    if (writableByOthers(storeFolder))
        context.log("Warning: the folder of the store, " + storeFolder + ", can be written by other users");
    reportUnlistedMailFiles(context, startedAt);
}

}  // namespace postbox
