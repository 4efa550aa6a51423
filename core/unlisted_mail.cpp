#include "core/unlisted_mail.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "core/server_context.h"
#include "platform/file.h"
#include "store/index_log.h"

namespace postbox {

namespace {

using FileIdentity = std::pair<dev_t, ino_t>;
constexpr std::string_view kExtension = ".pof";
constexpr std::string_view kHexDigits = "0123456789ABCDEF";

// A mail file's name: upper-case hexadecimal digits, then ".pof".
bool isMailFileName(std::string_view name)
{
    if (name.size() <= kExtension.size() || name.substr(name.size() - kExtension.size()) != kExtension)
        return false;
    return name.substr(0, name.size() - kExtension.size()).find_first_not_of(kHexDigits) == std::string_view::npos;
}

// What the postboxes list: the files their entries name (in any state), by
// identity so that any spelling of a path counts, and every mail file name
// that appears anywhere in an index file or an index log, read as bytes, so
// that a record the loader passed over still keeps its file.
struct Listed {
    std::set<FileIdentity> files;
    std::set<std::string, std::less<>> names;

    bool lists(std::string_view name, const struct stat& st) const
    {
        return files.count({st.st_dev, st.st_ino}) || names.count(name);
    }
};

// Every "<hex>.pof" in the bytes, and each shorter name its digits end in
// (a record may put any byte before a name).
void collectNames(std::string_view bytes, std::set<std::string, std::less<>>& names)
{
    for (auto at = bytes.find(kExtension); at != std::string_view::npos; at = bytes.find(kExtension, at + 1)) {
        std::size_t start = at;
        while (start > 0 && at - start < 16 && kHexDigits.find(bytes[start - 1]) != std::string_view::npos)
            --start;
        for (std::size_t from = start; from < at; ++from)
            names.emplace(bytes.substr(from, at - from + kExtension.size()));
    }
}

void collectFromFile(const std::string& path, std::set<std::string, std::less<>>& names)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    collectNames(bytes, names);
}

Listed listedFiles(const PostboxDirectory& directory)
{
    Listed listed;
    for (const auto& [key, postbox] : directory.postboxes()) {
        for (const auto& entry : postbox->entries()) {
            struct stat st {};
            if (::stat(entry.mailFilePath.c_str(), &st) == 0)
                listed.files.emplace(st.st_dev, st.st_ino);
            const std::string name = entry.mailFilePath.substr(entry.mailFilePath.find_last_of('/') + 1);
            listed.names.insert(name);
        }
        collectFromFile(postbox->indexPath(), listed.names);
        collectFromFile(indexLogPath(postbox->indexPath()), listed.names);
        // A rewrite of the index that a crash cut short (replaceFile's ".new").
        collectFromFile(postbox->indexPath() + ".new", listed.names);
    }
    return listed;
}

struct Stray {
    std::string name;
    std::uint64_t size;
};

std::vector<Stray> unlistedMailFiles(const std::string& folder, const Listed& listed)
{
    std::vector<Stray> strays;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (!dir)
        return strays;
    while (const dirent* item = ::readdir(dir.get())) {
        const std::string name = item->d_name;
        struct stat st {};
        if (!isMailFileName(name) || ::lstat(joinPath(folder, name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        if (!listed.lists(name, st))
            strays.push_back({name, static_cast<std::uint64_t>(st.st_size)});
    }
    return strays;
}

// The unlisted folder, made private when missing; false when it cannot be had
// or is not a plain folder.
bool unlistedFolder(const std::string& path, std::string& why)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        why = "it is not a folder";
        return false;
    }
    return true;
}

// Renames the file into the folder without replacing anything there: a name
// already taken gets ".1", ".2", ... appended.
bool moveInto(const std::string& from, const std::string& folder, const std::string& name, std::string& why)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string target = joinPath(folder, attempt == 0 ? name : name + "." + std::to_string(attempt));
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
            return true;
        if (errno != EEXIST) {
            why = std::strerror(errno);
            return false;
        }
    }
    why = "every name for it is taken";
    return false;
}

std::string countText(std::size_t count, std::uint64_t bytes)
{
    return std::to_string(count) + (count == 1 ? " file of " : " files of ") + std::to_string(bytes) +
           (bytes == 1 ? " byte in all" : " bytes in all");
}

}  // namespace

void setAsideUnlistedMailFiles(ServerContext& context, bool loadedCleanly)
{
    const std::string folder = context.settings().mailboxPath;
    if (folder.empty())
        return;
    const std::vector<Stray> strays = unlistedMailFiles(folder, listedFiles(context.directory()));
    if (strays.empty())
        return;
    std::uint64_t bytes = 0;
    for (const auto& stray : strays)
        bytes += stray.size;
    constexpr const char* kPrefix = "Mail files that no postbox lists: ";
    if (!loadedCleanly) {
        context.log(kPrefix + countText(strays.size(), bytes) + ", in " + folder +
                    "; they are kept, as not every index could be read");
        return;
    }
    const std::string target = joinPath(folder, kUnlistedFolderName);
    std::string why;
    if (!unlistedFolder(target, why)) {
        context.log(kPrefix + countText(strays.size(), bytes) + ", in " + folder + "; they are kept, as " + target +
                    " cannot be used (" + why + ")");
        return;
    }
    std::size_t moved = 0;
    std::uint64_t movedBytes = 0;
    for (const auto& stray : strays) {
        if (moveInto(joinPath(folder, stray.name), target, stray.name, why)) {
            ++moved;
            movedBytes += stray.size;
        } else {
            context.log("Mail file " + joinPath(folder, stray.name) + " could not be moved into " + target + " (" +
                        why + "); it is kept");
        }
    }
    if (moved == 0)
        return;
    // The moves last: the new names first, then the old names' removal.
    try {
        syncFolder(target);
        syncFolder(folder);
    } catch (const FileError&) {
        context.log("The moves into " + target + " could not be flushed to disk");
    }
    context.log(kPrefix + countText(moved, movedBytes) + ", moved into " + target + "; they are safe to remove");
}

}  // namespace postbox
