#include "setup/szdd_expander.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unistd.h>

#include <mspack.h>

#include "setup/write_all.h"

namespace postbox::setup {

namespace {

constexpr unsigned char kSzddSignature[8] = {'S', 'Z', 'D', 'D', 0x88, 0xF0, 0x27, 0x33};
constexpr unsigned char kQbasicSignature[8] = {'S', 'Z', ' ', 0x88, 0xF0, 0x27, 0x33, 0xD1};

// libmspack reads and writes through an mspack_system. This one works on file
// descriptors that are already open: the "file name" libmspack passes back to
// open() is the address of the descriptor, and closing leaves it open.
struct FdFile {
    int fd;
};

mspack_file* fdOpen(mspack_system*, const char* name, int)
{
    const int fd = *reinterpret_cast<const int*>(name);
    return reinterpret_cast<mspack_file*>(new (std::nothrow) FdFile{fd});
}

void fdClose(mspack_file* file)
{
    delete reinterpret_cast<FdFile*>(file);
}

int fdRead(mspack_file* file, void* buffer, int bytes)
{
    const int fd = reinterpret_cast<FdFile*>(file)->fd;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, static_cast<std::size_t>(bytes));
        if (n >= 0 || errno != EINTR)
            return static_cast<int>(n);
    }
}

int fdWrite(mspack_file* file, void* buffer, int bytes)
{
    const int fd = reinterpret_cast<FdFile*>(file)->fd;
    return writeAll(fd, static_cast<const char*>(buffer), static_cast<std::size_t>(bytes)) ? bytes : -1;
}

int fdSeek(mspack_file* file, off_t offset, int mode)
{
    const int whence = mode == MSPACK_SYS_SEEK_START ? SEEK_SET : mode == MSPACK_SYS_SEEK_CUR ? SEEK_CUR : SEEK_END;
    return ::lseek(reinterpret_cast<FdFile*>(file)->fd, offset, whence) < 0 ? -1 : 0;
}

off_t fdTell(mspack_file* file)
{
    return ::lseek(reinterpret_cast<FdFile*>(file)->fd, 0, SEEK_CUR);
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
    // The descriptors are named by their addresses (see fdOpen).
    return decompressor->decompress(decompressor.get(), reinterpret_cast<const char*>(&source),
                                    reinterpret_cast<const char*>(&target)) == MSPACK_ERR_OK;
}

}  // namespace postbox::setup
