/*
 * Loads a regular file into the caller's string through a descriptor that closes on every return.
 * The size from fstat only sizes the buffer; the bytes actually read decide the final length.
 */
#include "setup/whole_file.h"

#include <cerrno>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>

#include "setup/unique_fd.h"

namespace postbox::setup {

WholeFile readWholeFile(const std::string& path, std::string& bytes)
{
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return WholeFile::Missing;
    try {
        bytes.resize(static_cast<std::size_t>(st.st_size));
    } catch (const std::bad_alloc&) {
        return WholeFile::NoMemory;
    }
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return WholeFile::Missing;
        // The file shrank after fstat: with 100 bytes expected and 60 read, the resize below drops
        // the 40 unfilled ones.
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    bytes.resize(done);
    return WholeFile::Read;
}

}  // namespace postbox::setup
