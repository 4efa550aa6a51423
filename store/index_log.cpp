/*
 * Frames mail entries for the log, finds the whole ones again when the log is read, and keeps the
 * open log file at a known end. appendLogRecord builds frames in a string, which
 * IndexLogWriter::append puts at length_. readIndexLog checks the header and the index identity
 * first, then readRecords walks the frames, asking nextWholeRecord where to go on after damage.
 * The validLength it reports is where reopen cuts the file before new appends. ContentHash serves
 * both the identity of an index and, shortened to 32 bits, the checks of header and frames.
 */
#include "store/index_log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "store/index_file.h"

namespace postbox {

namespace {

constexpr char kMagic[8] = {'P', 'B', 'O', 'X', 'L', 'O', 'G', '2'};

// For a given state two different words never give the same result: multiplying by an odd number
// and xoring with a right shift can both be undone in 64 bits.
std::uint64_t mixed(std::uint64_t state, std::uint64_t word)
{
    state = (state ^ word) * 0x9FB21C651E98DF25ull;
    return state ^ (state >> 29);
}

// Writer and reader share this, so a change to ContentHash makes the headers and records of
// existing logs fail their checks.
std::uint32_t checkOf(const void* data, std::size_t size)
{
    ContentHash hash;
    hash.add(data, size);
    return static_cast<std::uint32_t>(hash.value());
}

// Lowest byte first whatever the machine's byte order: 0x0102 is written as 02 01 and six zero
// bytes. wideAt reads it back.
void appendLittleEndian64(std::string& out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// The check covers everything from from to the present end of out, so it must be the last thing
// appended to a header or frame.
void appendCheck(std::string& out, std::size_t from)
{
    appendIndexNumber(out, static_cast<std::int32_t>(checkOf(out.data() + from, out.size() - from)));
}

[[noreturn]] void raise(int error, const std::string& what)
{
    throw FileError(fileErrorKindFromErrno(error), error, what + ": " + std::strerror(error));
}

constexpr char kOldMagic[8] = {'P', 'B', 'O', 'X', 'L', 'O', 'G', '1'};
// The byte FE never occurs in UTF-8 text, so a sender or path in UTF-8 cannot hold the marker.
// Elsewhere a chance match still has to pass the check in wholeRecordAt.
constexpr char kFrameMarker[4] = {'\xFE', 'L', 'R', '\x01'};
// 28 bytes: magic at 0, index length at 8, index hash at 16, check at 24.
constexpr std::size_t kHeaderSize = 8 + 8 + 8 + 4;
// 12 bytes around each record, so a record of 40 bytes takes 52 in the log.
constexpr std::size_t kFrameOverhead = sizeof kFrameMarker + 4 + 4;

// Little-endian, built from the highest byte down: 34 12 with size 2 gives 0x12, then 0x1234. The
// caller must have made sure that size bytes exist at at, since nothing is checked here.
std::uint32_t numberAt(std::string_view bytes, std::size_t at, int size = 4)
{
    std::uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
    return value;
}

std::uint64_t wideAt(std::string_view bytes, std::size_t at)
{
    return static_cast<std::uint64_t>(numberAt(bytes, at)) | static_cast<std::uint64_t>(numberAt(bytes, at + 4)) << 32;
}

// A text of the index format at at; moves at past it. False when the bytes end first.
bool textAt(std::string_view bytes, std::size_t& at, std::string& text)
{
    if (at >= bytes.size())
        return false;
    // A length below 255 takes one byte. FF announces two more bytes, and FF FF in those announces
    // four more: FF 2C 01 stands for 300.
    std::uint64_t length = static_cast<unsigned char>(bytes[at++]);
    if (length == 0xFF) {
        if (bytes.size() - at < 2)
            return false;
        length = numberAt(bytes, at, 2);
        at += 2;
        if (length == 0xFFFF) {
            if (bytes.size() - at < 4)
                return false;
            length = numberAt(bytes, at);
            at += 4;
        }
    }
    // at never passes bytes.size(), so the subtraction cannot wrap, while at + length could exceed
    // the range on a 32-bit size.
    if (bytes.size() - at < length)
        return false;
    text.assign(bytes.substr(at, static_cast<std::size_t>(length)));
    at += static_cast<std::size_t>(length);
    return true;
}

// One record of the index format at the start of bytes; where it ends in end.
bool recordIn(std::string_view bytes, MailEntry& entry, std::size_t& end)
{
    std::size_t at = 0;
    if (bytes.size() < 4)
        return false;
    // The fields come in the order state, sender, mail file path, time. On failure entry may be
    // partly filled, so callers use it only after true.
    entry.state = static_cast<MailEntryState>(static_cast<std::int32_t>(numberAt(bytes, 0)));
    at = 4;
    if (!textAt(bytes, at, entry.sender) || !textAt(bytes, at, entry.mailFilePath) || bytes.size() - at < 4)
        return false;
    entry.receivedTime = static_cast<std::int32_t>(numberAt(bytes, at));
    end = at + 4;
    return true;
}

// The whole, checked record that starts at at in a log of the given layout;
// its end in end.
bool wholeRecordAt(std::string_view bytes, std::size_t at, bool framed, MailEntry& entry, std::size_t& end)
{
    const std::string_view rest = bytes.substr(at);
    if (!framed) {
        std::size_t length = 0;
        // Without a frame the record's length is known only after parsing it, so here the check
        // comes second. recordIn never reports an end beyond rest, which keeps the subtraction
        // from wrapping.
        if (!recordIn(rest, entry, length) || rest.size() - length < 4 || numberAt(rest, length) != checkOf(rest.data(), length))
            return false;
        end = at + length + 4;
        return true;
    }
    if (rest.size() < kFrameOverhead || rest.compare(0, sizeof kFrameMarker, kFrameMarker, sizeof kFrameMarker) != 0)
        return false;
    const std::uint64_t length = numberAt(rest, sizeof kFrameMarker);
    // A damaged length can be anything up to 2^32 - 1. Comparing it with what is left, overhead
    // already taken off, keeps the check and the record inside rest.
    if (length > rest.size() - kFrameOverhead)
        return false;
    // Marker, length field and record: for a record of 40 bytes the check covers 48, lies at 48,
    // and the frame ends at 52.
    const std::size_t checked = sizeof kFrameMarker + 4 + static_cast<std::size_t>(length);
    if (numberAt(rest, checked) != checkOf(rest.data(), checked))
        return false;
    std::size_t recordLength = 0;
    // The record must fill its frame exactly; bytes left over inside the frame count as damage
    // too.
    if (!recordIn(rest.substr(sizeof kFrameMarker + 4, static_cast<std::size_t>(length)), entry, recordLength) ||
        recordLength != length)
        return false;
    end = at + checked + 4;
    return true;
}

// Where the next whole record starts after a damaged one at from: a frame
// marker in the current layout, any byte in the first.
std::size_t nextWholeRecord(std::string_view bytes, std::size_t from, bool framed)
{
    MailEntry entry;
    std::size_t end = 0;
    // Starts one byte on, since the record at from has already failed. A marker that turns out not
    // to begin a whole record is passed the same way, by going on one byte behind it.
    for (std::size_t at = from + 1; at < bytes.size(); ++at) {
        if (framed) {
            at = bytes.find(std::string_view(kFrameMarker, sizeof kFrameMarker), at);
            if (at == std::string_view::npos)
                break;
        }
        if (wholeRecordAt(bytes, at, framed, entry, end))
            return at;
    }
    // The end of the bytes stands for "none found"; readRecords turns that into Incomplete.
    return bytes.size();
}

// The records behind the header, each checked on its own.
void readRecords(std::string_view bytes, bool framed, IndexLogContents& contents)
{
    // validLength moves only behind whole records. With frames of 52 bytes at 28, 80 and 132 and
    // the middle one damaged, the result is one Skipped stretch at 80 of length 52 and a
    // validLength of 184. Were the last one damaged instead, validLength would stay at 132 and the
    // stretch be Incomplete.
    std::size_t at = kHeaderSize;
    contents.validLength = at;
    while (at < bytes.size()) {
        MailEntry entry;
        std::size_t end = 0;
        if (wholeRecordAt(bytes, at, framed, entry, end)) {
            contents.entries.push_back(std::move(entry));
            at = end;
            contents.validLength = at;
            continue;
        }
        // Damaged records in a row give one stretch, as the search runs on to the next whole
        // record. An Incomplete stretch is therefore the last one.
        const std::size_t next = nextWholeRecord(bytes, at, framed);
        contents.damage.push_back({next < bytes.size() ? IndexLogDamage::Kind::Skipped : IndexLogDamage::Kind::Incomplete,
                                   at, next - at});
        at = next;
    }
}

}  // namespace

namespace {

void mixBlock(std::uint64_t (&lanes)[4], const unsigned char* block)
{
    for (int lane = 0; lane < 4; ++lane) {
        std::uint64_t word;
        // memcpy because block may lie at any address, not just a multiple of 8.
        std::memcpy(&word, block + 8 * lane, 8);
        lanes[lane] = mixed(lanes[lane], word);
    }
}

}  // namespace

// Between calls fewer than kBlock bytes are pending, and how the stream is cut into pieces does
// not change the hash. Two calls of 20 bytes: the second gives 12 to fill the pending block, which
// is mixed, and leaves 8 pending.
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
    // Reached only with nothing pending, so the rest, less than a block, may start at the front of
    // pending_.
    std::memcpy(pending_, p, size);
    pendingSize_ = size;
}

std::uint64_t ContentHash::value() const
{
    // Works on a copy of the lanes, so value() can be asked in mid-stream and add() carried on
    // afterwards. With 10 bytes pending, lanes 0 and 1 take a word each.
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
    // The length goes in first, so contents that differ only in zero bytes at the end, which look
    // the same once padded, start the fold from different states.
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
        // A missing index has the same identity as an empty one, length 0 and the hash of no
        // bytes, so a log can be started before there is an index.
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

// Only adds to out, so several records can be gathered and handed to one append.
void appendLogRecord(std::string& out, const MailEntry& entry)
{
    const std::size_t from = out.size();
    out.append(kFrameMarker, sizeof kFrameMarker);
    appendIndexNumber(out, 0);  // the record's length, known once it is written
    const std::size_t record = out.size();
    appendIndexRecord(out, entry);
    const auto length = static_cast<std::uint32_t>(out.size() - record);
    // Fills in the four bytes just before the record. This has to come before appendCheck, whose
    // check covers the length too.
    for (int i = 0; i < 4; ++i)
        out[record - 4 + static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    appendCheck(out, from);
}

// Failures to open or read the file end up in status instead of being thrown as FileError.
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
    std::string bytes;
    try {
        bytes.resize(static_cast<std::size_t>(file->length()));
        std::size_t got = 0;
        // read may return less than was asked for. If the file ends before its reported length,
        // bytes is cut to what came, so no zero filling is taken for log content.
        while (got < bytes.size()) {
            const std::size_t n = file->read(bytes.data() + got, bytes.size() - got);
            if (n == 0)
                break;
            got += n;
        }
        bytes.resize(got);
    } catch (const FileError&) {
        contents.status = IndexLogContents::Status::Unreadable;
        return contents;
    }
    // Set ahead of the tests, so that each early return below reports Stale. Only a header that
    // fails its magic or check also leaves a damage entry.
    contents.status = IndexLogContents::Status::Stale;
    if (bytes.size() < kHeaderSize)
        return contents;  // a header torn while the log was made: no record can follow it
    const std::string_view view(bytes);
    const bool framed = view.compare(0, sizeof kMagic, kMagic, sizeof kMagic) == 0;
    const bool old = view.compare(0, sizeof kOldMagic, kOldMagic, sizeof kOldMagic) == 0;
    if ((!framed && !old) || numberAt(view, kHeaderSize - 4) != checkOf(view.data(), kHeaderSize - 4)) {
        // Whose content it extends is unknown: its records are not read.
        contents.damage.push_back({IndexLogDamage::Kind::Header, 0, bytes.size()});
        return contents;
    }
    if (IndexIdentity{wideAt(view, 8), wideAt(view, 16)} != index)
        return contents;
    contents.status = IndexLogContents::Status::Extends;
    readRecords(view, framed, contents);
    // reopen cuts at validLength, which removes an Incomplete end. A Skipped stretch lies before
    // validLength and would stay in the log, so such a log takes no more records.
    contents.appendable = framed && std::all_of(contents.damage.begin(), contents.damage.end(), [](const auto& d) {
                              return d.kind == IndexLogDamage::Kind::Incomplete;
                          });
    return contents;
}

// The descriptor is held by flusher_ alone; writes and cuts fetch it from there.
IndexLogWriter::IndexLogWriter(std::string path, int fd, std::uint64_t length)
    : path_(std::move(path)), flusher_(std::make_shared<GroupSync>(fd, GroupSync::Kind::Data)), length_(length)
{
}

std::shared_ptr<IndexLogWriter> IndexLogWriter::create(const std::string& path, const IndexIdentity& index)
{
    removeFile(path);
    // O_EXCL makes the open fail if the name exists again after removeFile, so the header never
    // goes into a file that already has content.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0)
        raise(errno, "create " + path);
    std::shared_ptr<IndexLogWriter> writer(new IndexLogWriter(path, fd, 0));
    // Going through append moves length_ from 0 to 28, and the first record follows the header.
    writer->append(indexLogHeader(index));
    return writer;
}

std::shared_ptr<IndexLogWriter> IndexLogWriter::reopen(const std::string& path, std::uint64_t validLength)
{
    // No O_CREAT: a log that has vanished raises an error, since a new file would lack the header.
    // validLength must be the one readIndexLog gave for an appendable log.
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

// length_ is the end of the last complete append and moves only when all bytes are written. It is
// used without a lock, so calls to append and cutBack must not overlap.
std::uint64_t IndexLogWriter::append(const std::string& bytes)
{
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    std::uint64_t at = length_;
    while (left > 0) {
        // Writes at an explicit offset and goes on after a short write; the descriptor's own file
        // position plays no part.
        const ssize_t n = ::pwrite(flusher_->fd(), p, left, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // Whole records written before the failure must not come back at
            // the next load: the log ends where it ended before.
            const int error = errno;
            // Its result is ignored so that the write error is the one reported. errno was saved
            // before, since this call may change it.
            [[maybe_unused]] const int ignored = ::ftruncate(flusher_->fd(), static_cast<off_t>(length_));
            raise(error, "write " + path_);
        }
        p += n;
        at += static_cast<std::uint64_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    length_ = at;
    // Taken after the bytes are written, so that the flush waited for comes after them.
    return flusher_->ticket();
}

void IndexLogWriter::cutBack(std::uint64_t length)
{
    // ftruncate would lengthen the file with zero bytes here, which are no record.
    if (length > length_)
        return;
    if (::ftruncate(flusher_->fd(), static_cast<off_t>(length)) != 0)
        raise(errno, "truncate " + path_);
    // Set before the flush: the file is already shorter, and even if fdatasync fails the next
    // append must start at its real end.
    length_ = length;
    if (::fdatasync(flusher_->fd()) != 0)
        raise(errno, "flush " + path_);
}

}  // namespace postbox
