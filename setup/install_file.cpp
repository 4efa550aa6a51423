#include "setup/install_file.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <vector>

#include "setup/szdd_expander.h"
#include "setup/write_all.h"

namespace postbox::setup {

namespace {

// Installed files are ordinary program files: readable as the umask allows.
constexpr mode_t kInstalledFileMode = 0666;
constexpr std::size_t kCopyBlock = 64 * 1024;

bool copyPlain(int source, int target)
{
    std::vector<char> block(kCopyBlock);
    for (;;) {
        const ssize_t n = ::read(source, block.data(), block.size());
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (!writeAll(target, block.data(), static_cast<std::size_t>(n)))
            return false;
    }
}

// A source with any execute bit is a program: the target gets an execute bit
// for each of its read bits. Any other target gets none, also when the file it
// replaced had some.
bool copyExecutable(int source, int target)
{
    struct stat from {}, to {};
    if (::fstat(source, &from) != 0 || ::fstat(target, &to) != 0)
        return false;
    const mode_t plain = to.st_mode & 07666;
    const mode_t mode = (from.st_mode & 0111) != 0 ? plain | ((plain & 0444) >> 2) : plain;
    return mode == (to.st_mode & 07777) || ::fchmod(target, mode) == 0;
}

}  // namespace

std::optional<UniqueFd> createTarget(const std::string& path)
{
    // Opened without truncation, so that a file found locked keeps its content;
    // emptied once the lock is ours.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, kInstalledFileMode));
    if (!fd)
        return std::nullopt;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::ftruncate(fd.get(), 0) != 0)
        return std::nullopt;
    return fd;
}

std::optional<UniqueFd> openSource(const std::string& path)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    // A shared lock: other readers may go on, a program holding the file for
    // itself keeps it. A read-only descriptor can take a shared lock on every
    // file system, a network one included.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK)
        return std::nullopt;
    return fd;
}

bool copyInstallFile(int source, int target)
{
    const bool copied = isSzdd(source) ? expandSzdd(source, target) : copyPlain(source, target);
    return copied && copyExecutable(source, target);
}

}  // namespace postbox::setup
