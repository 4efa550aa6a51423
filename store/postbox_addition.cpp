#include "store/postbox_addition.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/file.h"
#include "store/index_log.h"
#include "store/postbox_name.h"
#include "store/store_keys.h"

namespace postbox {

namespace {

enum class Probe { Free, Taken, Failed };

// Whether the path is free: an exclusive create that follows no link, so that
// neither a file nor a link's target there is opened for writing, let alone
// truncated. The file made is removed again.
Probe probeIndexPath(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto probe = File::open(path, FileAccess::CreateNew, FileShare::None, error);
    if (probe) {
        probe.reset();
        removeFile(path);
        return Probe::Free;
    }
    return error == FileErrorKind::AlreadyExists ? Probe::Taken : Probe::Failed;
}

bool isRegularFile(const std::string& path)
{
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Whether a regular file at path loads as a whole index (and its log, if any).
bool loadsAsIndex(const std::string& name, const std::string& path)
{
    if (!isRegularFile(path))
        return false;
    Postbox candidate(name, "", "", "", path);
    candidate.loadIndex();
    return candidate.indexUsable();
}

bool heldByAnotherOpener(const std::string& path)
{
    if (!isRegularFile(path))
        return false;
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::Read, FileShare::None, error);
    return !file && error == FileErrorKind::SharingViolation;
}

// Renames from to to, never replacing anything at to.
bool renameNoReplace(const std::string& from, const std::string& to)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
}

// Renames the entry at path (a link itself, never its target) to the first
// free <path>.unreadable-N, and its log beside it; the new name, or empty.
std::string setAside(const std::string& path)
{
    for (int n = 1; n < 10000; ++n) {
        const std::string suffix = ".unreadable-" + std::to_string(n);
        if (renameNoReplace(path, path + suffix)) {
            renameNoReplace(indexLogPath(path), indexLogPath(path) + suffix);
            syncFolder(folderOf(path));
            return path + suffix;
        }
        if (errno != EEXIST)
            return {};
    }
    return {};
}

}  // namespace

std::string newPostboxIndexPath(const std::string& mailboxPath, const std::string& name)
{
    return joinPath(mailboxPath, name + ".box");
}

PostboxAddition addNewPostbox(PostboxDirectory& directory, const std::string& mailboxPath,
                              const std::string& name)
{
    PostboxAddition addition;
    if (!isAcceptablePostboxName(name)) {
        addition.result = AdditionResult::BadName;
        return addition;
    }
    // find compares the upper-cased names, so this is the check in any letter case.
    if (directory.find(name)) {
        addition.result = AdditionResult::NameTaken;
        return addition;
    }
    addition.indexPath = newPostboxIndexPath(mailboxPath, name);
    addition.result = AdditionResult::IndexNotCreatable;
    // A path longer than a stored text can hold could not be read back.
    if (!keys::fitsTextValue(addition.indexPath))
        return addition;
    switch (probeIndexPath(addition.indexPath)) {
    case Probe::Failed: return addition;
    case Probe::Free: break;
    case Probe::Taken:
        if (loadsAsIndex(name, addition.indexPath)) {
            addition.existing = ExistingIndex::TakenOver;
            break;
        }
        if (heldByAnotherOpener(addition.indexPath))
            return addition;
        addition.setAsidePath = setAside(addition.indexPath);
        if (addition.setAsidePath.empty())
            return addition;
        addition.existing = ExistingIndex::SetAside;
        break;
    }
    addition.postbox = directory.createPostbox(name, "", "", "", addition.indexPath);
    addition.result = addition.postbox ? AdditionResult::Added : AdditionResult::NotCreated;
    return addition;
}

std::string existingIndexNote(const PostboxAddition& addition)
{
    switch (addition.existing) {
    case ExistingIndex::None: break;
    case ExistingIndex::TakenOver: {
        const std::size_t count = addition.postbox ? addition.postbox->entries().size() : 0;
        return "The postbox took over the existing index file " + addition.indexPath + " with its " +
               std::to_string(count) + (count == 1 ? " message." : " messages.");
    }
    case ExistingIndex::SetAside:
        return "The existing index file " + addition.indexPath + " could not be read; it was renamed to " +
               addition.setAsidePath + " and the postbox starts empty.";
    }
    return {};
}

}  // namespace postbox
