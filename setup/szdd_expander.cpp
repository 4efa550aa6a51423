#include "setup/szdd_expander.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <unistd.h>

#include <mspack.h>

#include "setup/write_all.h"

namespace postbox::setup {

namespace {

constexpr unsigned char kSzddSignature[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr unsigned char kQbasicSignature[8] = {'S', 'Z', ' ', 0x88, 0xF0, 0x27, 0x33, 0xD1};

// libmspack reads and writes through an mspack_system. This one works on file
// descriptors that are already open: the "file name" libmspack passes back to
// open() is the address of an Endpoint, and closing leaves the descriptor open.
// libmspack writes SZDD output a byte at a time, so writes are gathered into
// blocks; a block that cannot be written marks the endpoint failed.
struct Endpoint {
    int fd;
    std::string pending;
    bool failed = false;
    off_t written = 0;

    bool flush()
    {
        if (!pending.empty() && !writeAll(fd, pending))
            failed = true;
        pending.clear();
        return !failed;
    }
};

constexpr std::size_t kWriteBlock = 64 * 1024;

Endpoint& endpointOf(mspack_file* file)
{
    return *reinterpret_cast<Endpoint*>(file);
}

// The open file is the endpoint itself.
mspack_file* fdOpen(mspack_system*, const char* name, int)
{
    return reinterpret_cast<mspack_file*>(const_cast<char*>(name));
}

void fdClose(mspack_file* file)
{
    endpointOf(file).flush();
}

int fdRead(mspack_file* file, void* buffer, int bytes)
{
    const int fd = endpointOf(file).fd;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(bytes));
        if (n >= 0 || errno != EINTR)
            return static_cast<int>(n);
    }
}

int fdWrite(mspack_file* file, void* buffer, int bytes)
{
    Endpoint& endpoint = endpointOf(file);
    if (endpoint.failed)
        return -1;
    // Called from C: a failure is a result, never an exception.
    try {
        endpoint.pending.append(static_cast<const char*>(buffer), static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
        endpoint.failed = true;
        return -1;
    }
    endpoint.written += bytes;
    if (endpoint.pending.size() >= kWriteBlock && !endpoint.flush())
        return -1;
    return bytes;
}

int fdSeek(mspack_file* file, off_t offset, int mode)
{
    Endpoint& endpoint = endpointOf(file);
    const int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    return endpoint.flush() && ::lseek(endpoint.fd, offset, whence) >= 0 ? 0 : -1;
}

off_t fdTell(mspack_file* file)
{
    Endpoint& endpoint = endpointOf(file);
    return endpoint.flush() ? ::lseek(endpoint.fd, 0, SEEK_CUR) : -1;
}

void fdMessage(mspack_file*, const char*, ...) {}

void* fdAlloc(mspack_system*, size_t bytes)
{
    return std::malloc(bytes);
}

void fdFree(void* p)
{
    std::free(p);
}

void fdCopy(void* from, void* to, size_t bytes)
{
    std::memmove(to, from, bytes);
}

mspack_system fdSystem()
{
    mspack_system system{};
    system.open = fdOpen;
    system.close = fdClose;
    system.read = fdRead;
    system.write = fdWrite;
    system.seek = fdSeek;
    system.tell = fdTell;
    system.message = fdMessage;
    system.alloc = fdAlloc;
    system.free = fdFree;
    system.copy = fdCopy;
    system.null_ptr = nullptr;
    return system;
}

struct DecompressorDeleter {
    void operator()(msszdd_decompressor* d) const { mspack_destroy_szdd_decompressor(d); }
};

}  // namespace

bool isSzdd(int fd)
{
    unsigned char head[8];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head))
        return false;
    return std::memcmp(head, kSzddSignature, sizeof head) == 0 ||
           std::memcmp(head, kQbasicSignature, sizeof head) == 0;
}

bool expandSzdd(int source, int target)
{
    mspack_system system = fdSystem();
    std::unique_ptr<msszdd_decompressor, DecompressorDeleter> decompressor(
        mspack_create_szdd_decompressor(&system));
    if (!decompressor)
        return false;
    // The endpoints are named by their addresses (see fdOpen).
    Endpoint from{source, {}}, to{target, {}};
    msszddd_header* header = decompressor->open(decompressor.get(), reinterpret_cast<const char*>(&from));
    if (!header)
        return false;
    const int result = decompressor->extract(decompressor.get(), header, reinterpret_cast<const char*>(&to));
    // A damaged or cut-off source expands to another length than its header names.
    const bool whole = result == MSPACK_ERR_OK && !to.failed && to.written == header->length;
    decompressor->close(decompressor.get(), header);
    return whole;
}

}  // namespace postbox::setup
