#include "store/index_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "store/index_file.h"

namespace postbox {

namespace {

constexpr char kMagic[8] = {'P', 'B', 'O', 'X', 'L', 'O', 'G', '1'};

std::uint64_t mixed(std::uint64_t state, std::uint64_t word)
{
    state = (state ^ word) * 0x9FB21C651E98DF25ull;
    return state ^ (state >> 29);
}

std::uint32_t checkOf(const void* data, std::size_t size)
{
    ContentHash hash;
    hash.add(data, size);
    return static_cast<std::uint32_t>(hash.value());
}

void appendLittleEndian64(std::string& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void appendCheck(std::string& out, std::size_t from)
{
    appendIndexNumber(out, static_cast<std::int32_t>(checkOf(out.data() + from, out.size() - from)));
}

[[noreturn]] void raise(int error, const std::string& what)
{
    throw FileError(fileErrorKindFromErrno(error), error, what + ": " + std::strerror(error));
}

bool readHeader(IndexReader& reader, IndexIdentity& named)
{
    std::int32_t words[6];
    for (auto& word : words)
        if (!reader.readNumber(word))
            return false;
    const auto check = static_cast<std::uint32_t>(reader.hash().value());
    std::int32_t stored = 0;
    if (!reader.readNumber(stored) || static_cast<std::uint32_t>(stored) != check)
        return false;
    for (std::size_t i = 0; i < sizeof kMagic; ++i)
        if (static_cast<char>((static_cast<std::uint32_t>(words[i / 4]) >> (8 * (i % 4))) & 0xFF) != kMagic[i])
            return false;
    auto wide = [&](int at) {
        return static_cast<std::uint64_t>(static_cast<std::uint32_t>(words[at])) |
               static_cast<std::uint64_t>(static_cast<std::uint32_t>(words[at + 1])) << 32;
    };
    named = {wide(2), wide(4)};
    return true;
}

}  // namespace

namespace {

void mixBlock(std::uint64_t (&lanes)[4], const unsigned char* block)
{
    for (int lane = 0; lane < 4; ++lane) {
        std::uint64_t word;
        std::memcpy(&word, block + 8 * lane, 8);
        lanes[lane] = mixed(lanes[lane], word);
    }
}

}  // namespace

void ContentHash::add(const void* data, std::size_t size)
{
    const auto* p = static_cast<const unsigned char*>(data);
    length_ += size;
    if (pendingSize_ > 0) {
        const std::size_t take = std::min(size, kBlock - pendingSize_);
        std::memcpy(pending_ + pendingSize_, p, take);
        pendingSize_ += take;
        p += take;
        size -= take;
        if (pendingSize_ < kBlock)
            return;
        mixBlock(lanes_, pending_);
        pendingSize_ = 0;
    }
    for (; size >= kBlock; p += kBlock, size -= kBlock)
        mixBlock(lanes_, p);
    std::memcpy(pending_, p, size);
    pendingSize_ = size;
}

std::uint64_t ContentHash::value() const
{
    std::uint64_t lanes[4] = {lanes_[0], lanes_[1], lanes_[2], lanes_[3]};
    if (pendingSize_ > 0) {
        unsigned char last[kBlock] = {};
        std::memcpy(last, pending_, pendingSize_);
        // Only the words that hold bytes: the zero padding of a partial one aside.
        for (std::size_t lane = 0; lane * 8 < pendingSize_; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, last + 8 * lane, 8);
            lanes[lane] = mixed(lanes[lane], word);
        }
    }
    std::uint64_t state = length_;
    for (const auto lane : lanes)
        state = mixed(state, lane);
    // Final avalanche, so that every input bit reaches the low 32 bits.
    state ^= state >> 33;
    state *= 0xFF51AFD7ED558CCDull;
    state ^= state >> 33;
    state *= 0xC4CEB9FE1A85EC53ull;
    return state ^ (state >> 33);
}

std::string indexLogPath(const std::string& indexPath)
{
    return indexPath + ".log";
}

IndexIdentity identityOfIndexFile(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file) {
        if (error == FileErrorKind::NotFound)
            return IndexIdentity{};
        throw FileError(error, 0, "open " + path);
    }
    ContentHash content;
    std::vector<char> buffer(64 * 1024);
    while (const std::size_t n = file->read(buffer.data(), buffer.size()))
        content.add(buffer.data(), n);
    return IndexIdentity::of(content);
}

std::string indexLogHeader(const IndexIdentity& index)
{
    std::string out(kMagic, sizeof kMagic);
    appendLittleEndian64(out, index.length);
    appendLittleEndian64(out, index.hash);
    appendCheck(out, 0);
    return out;
}

void appendLogRecord(std::string& out, const MailEntry& entry)
{
    const std::size_t from = out.size();
    appendIndexRecord(out, entry);
    appendCheck(out, from);
}

IndexLogContents readIndexLog(const std::string& path, const IndexIdentity& index)
{
    IndexLogContents contents;
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::Read, FileShare::ReadWrite, error);
    if (!file) {
        contents.status = error == FileErrorKind::NotFound ? IndexLogContents::Status::Missing
                                                           : IndexLogContents::Status::Unreadable;
        return contents;
    }
    try {
        IndexReader reader(*file);
        IndexLogContents::Status status = IndexLogContents::Status::Stale;
        IndexIdentity named;
        if (readHeader(reader, named) && named == index) {
            status = IndexLogContents::Status::Extends;
            contents.validLength = reader.consumed();
            for (;;) {
                reader.restartHash();
                MailEntry entry;
                if (reader.next(entry) != IndexReader::Result::Record)
                    break;
                const auto check = static_cast<std::uint32_t>(reader.hash().value());
                std::int32_t stored = 0;
                if (!reader.readNumber(stored) || static_cast<std::uint32_t>(stored) != check)
                    break;
                contents.entries.push_back(std::move(entry));
                contents.validLength = reader.consumed();
            }
        }
        contents.status = status;
    } catch (const FileError&) {
        contents = IndexLogContents{};
        contents.status = IndexLogContents::Status::Unreadable;
    }
    return contents;
}

IndexLogWriter::IndexLogWriter(std::string path, int fd, std::uint64_t length)
    : path_(std::move(path)), flusher_(std::make_shared<GroupSync>(fd, GroupSync::Kind::Data)), length_(length)
{
}

std::shared_ptr<IndexLogWriter> IndexLogWriter::create(const std::string& path, const IndexIdentity& index)
{
    removeFile(path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        raise(errno, "create " + path);
    std::shared_ptr<IndexLogWriter> writer(new IndexLogWriter(path, fd, 0));
    writer->append(indexLogHeader(index));
    return writer;
}

std::shared_ptr<IndexLogWriter> IndexLogWriter::reopen(const std::string& path, std::uint64_t validLength)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        raise(errno, "open " + path);
    std::shared_ptr<IndexLogWriter> writer(new IndexLogWriter(path, fd, validLength));
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        raise(errno, "stat " + path);
    // A torn record from a crash goes, so that the next append follows the last whole one.
    if (static_cast<std::uint64_t>(st.st_size) != validLength && ::ftruncate(fd, static_cast<off_t>(validLength)) != 0)
        raise(errno, "truncate " + path);
    return writer;
}

std::uint64_t IndexLogWriter::append(const std::string& bytes)
{
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t at = length_;
    while (left > 0) {
        const ssize_t n = ::pwrite(flusher_->fd(), p, left, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Whole records written before the failure must not come back at
            // the next load: the log ends where it ended before.
            const int error = errno;
            [[maybe_unused]] const int ignored = ::ftruncate(flusher_->fd(), static_cast<off_t>(length_));
            raise(error, "write " + path_);
        }
        p += n;
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    length_ = at;
    return flusher_->ticket();
}

void IndexLogWriter::cutBack(std::uint64_t length)
{
    if (length > length_)
        return;
    if (::ftruncate(flusher_->fd(), static_cast<off_t>(length)) != 0)
        raise(errno, "truncate " + path_);
    length_ = length;
    if (::fdatasync(flusher_->fd()) != 0)
        raise(errno, "flush " + path_);
}

}  // namespace postbox
