#include "store/mailfile.h"

#include <cstdio>

namespace postbox {

std::string mailFileName(std::uint32_t counter)
{
    char name[16];
    std::snprintf(name, sizeof name, "%X.pof", counter);
    return name;
}

std::string createMailFile(const std::string& mailboxPath, std::uint32_t& counter, std::optional<File>& file)
{
    // At most one full turn of the counter: every name is then known to be taken.
    for (std::uint64_t attempt = 0; attempt <= 0xFFFFFFFFull; ++attempt) {
        // The counter's name is created at once, never overwriting: whatever
        // holds the name (a file, a folder, a link) sends us on to the next one.
        std::string path = joinPath(mailboxPath, mailFileName(counter));
        FileErrorKind error = FileErrorKind::None;
        file = File::open(path, FileAccess::CreateNew, FileShare::None, error);
        if (file) {
            ++counter;
            return path;
        }
        // A failure that is not about this one name (no folder, no inodes, no
        // descriptors, a path too long) holds for every name: the probe stops,
        // and the counter still names the number that was not made.
        if (error != FileErrorKind::AlreadyExists)
            return {};
        ++counter;
    }
    return {};
}

void fileErrorText(FileErrorKind kind, std::string& text)
{
    switch (kind) {
    case FileErrorKind::NotFound: text += "The file could not be located"; break;
    case FileErrorKind::BadPath: text += "All or part of the path is invalid"; break;
    case FileErrorKind::TooManyOpenFiles: text += "The permitted number of open files was exceeded"; break;
    case FileErrorKind::AccessDenied: text += "The file could not be accessed"; break;
    case FileErrorKind::InvalidHandle: text += "There was an attempt to use an invalid file handle"; break;
    case FileErrorKind::RemoveCurrentDir: text += "The current working directory cannot be removed"; break;
    case FileErrorKind::NoMoreEntries: text += "There are no more directory entries"; break;
    case FileErrorKind::BadSeek: text += "There was an error trying to set the file pointer"; break;
    case FileErrorKind::HardwareError: text += "There was a hardware error"; break;
    case FileErrorKind::SharingViolation: text += "A shared region was locked"; break;
    case FileErrorKind::LockViolation: text += "There was an attempt to lock a region that was already locked"; break;
    case FileErrorKind::DiskFull: text += "The disk is full"; break;
    case FileErrorKind::EndOfFile: text += "The end of file was reached"; break;
    case FileErrorKind::None:
    case FileErrorKind::AlreadyExists:
    case FileErrorKind::Generic: text += "Unspecified Error"; break;
    }
}

}  // namespace postbox
