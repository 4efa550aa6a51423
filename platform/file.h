#pragma once
// Files with the three sharing modes of the gateway, realised with flock:
// no sharing takes an exclusive lock, "others may read" a shared one, and
// "others may read and write" none. A lock that cannot be had is a sharing
// violation. Opening reports its failure as a kind; reading, writing and
// syncing raise FileError.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/file_error.h"

namespace postbox {

enum class FileAccess {
    Read,        // existing file, read only
    Write,       // create or truncate, write only
    CreateNew,   // create, fail when it exists or is a symbolic link; write only
    ReadNoLink,  // existing file, read only; fails on a symbolic link, never waits on a pipe
};

enum class FileShare {
    None,        // no other opener at the same time
    Read,        // others may read
    ReadWrite,   // others may read and write
};

// Mode of every file the gateway creates: mail and index files are private.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

class File {
public:
    File() = default;
    ~File();
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Opens path; on failure returns none and sets error to the kind of failure.
    static std::optional<File> open(const std::string& path, FileAccess access, FileShare share,
                                    FileErrorKind& error);

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // Reads up to size bytes; returns the number read, 0 at the end of the file.
    std::size_t read(void* data, std::size_t size);
    // Writes all bytes or raises.
    void write(const void* data, std::size_t size);
    void write(const std::string& text) { write(text.data(), text.size()); }
    std::uint64_t length() const;
    // Flushes the file's data and metadata to the disk.
    void sync();
    // Gives up the sharing lock taken at open: others may open the file from
    // now on, while it stays open here.
    void unlock();
    // Closes the file, raising when the close reports a failure.
    void close();

private:
    File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    [[noreturn]] void raise(int error, const char* operation) const;

    int fd_ = -1;
    std::string path_;
};

// Replaces path with a file holding text, whole or not at all: written to
// path.new (never an existing file or link), flushed, renamed over path, and
// the folder flushed. On failure returns false with the reason in error.
bool replaceFile(const std::string& path, const std::string& text, unsigned mode, std::string& error);
// Removes a file; returns the kind of failure, None on success.
FileErrorKind removeFile(const std::string& path);
// Flushes a folder's entries (after a create or a rename inside it).
void syncFolder(const std::string& folder);
// The folder part of a path ("." when the path has no slash).
std::string folderOf(const std::string& path);
// Joins a folder and a name with a slash.
std::string joinPath(const std::string& folder, const std::string& name);
// Creates a folder and the folders above it, private to the owner; true when it exists afterwards.
bool makeFolders(const std::string& folder);
// Whether files can be made in a folder: it can be searched and written.
bool canCreateIn(const std::string& folder);
// Bytes an unprivileged writer can still put on the folder's file system; none when unknown.
std::optional<std::uint64_t> availableSpace(const std::string& folder);
// Whether users other than the owner may write into the folder (group or others).
bool writableByOthers(const std::string& folder);

}  // namespace postbox
