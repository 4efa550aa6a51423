/*
 * Repeats write until the kernel has taken the whole buffer.
 */
#include "setup/write_all.h"

#include <cerrno>
#include <unistd.h>

namespace postbox::setup {

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            // Interrupted before any byte was written, so the same range is retried.
            if (errno == EINTR)
                continue;
            return false;
        }
        // After 3 of 10 bytes, 7 remain.
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace postbox::setup
