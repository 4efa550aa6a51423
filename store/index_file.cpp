/*
 * Encodes index records into a string and decodes them from a file through a 64 KB buffer. The
 * append functions and IndexReader must agree on the field order: state, sender, path, time.
 * next() builds on readNumber and readText, which take their bytes through readBytes; that one
 * refills the buffer and keeps the counts that bound each read and the position up to which bytes
 * are hashed.
 */
#include "store/index_file.h"

#include <algorithm>
#include <cstring>

namespace postbox {

namespace {

std::uint32_t fromLittleEndian(const unsigned char* p, int bytes)
{
    std::uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

}  // namespace

namespace {

// The prefix of a text of the given length: returns its size, the bytes in prefix.
std::size_t textPrefix(std::size_t length, unsigned char (&prefix)[7])
{
    // For example, 254 gives FE, 300 gives FF 2C 01, and 65534 gives FF FF FF FE FF 00 00. A first
    // byte of FF, or FFFF after it, has to stay free as the sign of a longer form.
    if (length < 255) {
        prefix[0] = static_cast<unsigned char>(length);
        return 1;
    }
    prefix[0] = 0xFF;
    if (length < 65534) {
        prefix[1] = static_cast<unsigned char>(length & 0xFF);
        prefix[2] = static_cast<unsigned char>((length >> 8) & 0xFF);
        return 3;
    }
    prefix[1] = prefix[2] = 0xFF;
    for (int i = 0; i < 4; ++i)
        prefix[3 + i] = static_cast<unsigned char>((static_cast<std::uint32_t>(length) >> (8 * i)) & 0xFF);
    return 7;
}

char* putNumber(char* at, std::int32_t number)
{
    const auto value = static_cast<std::uint32_t>(number);
    for (int i = 0; i < 4; ++i)
        *at++ = static_cast<char>((value >> (8 * i)) & 0xFF);
    return at;
}

}  // namespace

void appendIndexText(std::string& out, const std::string& text)
{
    unsigned char prefix[7];
    out.append(reinterpret_cast<const char*>(prefix), textPrefix(text.size(), prefix));
    out.append(text);
}

void appendIndexNumber(std::string& out, std::int32_t number)
{
    char bytes[4];
    putNumber(bytes, number);
    out.append(bytes, 4);
}

void appendIndexRecord(std::string& out, const MailEntry& entry)
{
    appendIndexNumber(out, static_cast<std::int32_t>(entry.state));
    appendIndexText(out, entry.sender);
    appendIndexText(out, entry.mailFilePath);
    appendIndexNumber(out, entry.receivedTime);
}

IndexReader::IndexReader(File& file) : file_(file), remaining_(file.length()), buffer_(64 * 1024) {}

// Hashes the bytes between hashedTo_ and start_, which are taken but not yet hashed.
void IndexReader::hashTaken()
{
    if (start_ > hashedTo_)
        hash_.add(buffer_.data() + hashedTo_, start_ - hashedTo_);
    hashedTo_ = start_;
}

const ContentHash& IndexReader::hash()
{
    hashTaken();
    return hash_;
}

void IndexReader::restartHash()
{
    // Taken bytes not yet hashed are skipped, so the new hash begins at the current position.
    hashedTo_ = start_;
    hash_ = ContentHash();
}

bool IndexReader::readBytes(void* out, std::size_t size)
{
    if (size > remaining_ + (end_ - start_))
        return false;  // the file is too short: never read or allocate past its end
    auto* dest = static_cast<char*>(out);
    while (size > 0) {
        if (start_ == end_) {
            // The taken bytes must be hashed and counted before the refill overwrites the buffer
            // and the offsets go back to 0.
            hashTaken();
            consumedBefore_ += end_;
            start_ = end_ = hashedTo_ = 0;
            end_ = file_.read(buffer_.data(), buffer_.size());
            if (end_ == 0)
                return false;
            // Capped, so that a file that has grown since the constructor took its length cannot
            // wrap the unsigned count.
            remaining_ -= std::min<std::uint64_t>(remaining_, end_);
        }
        std::size_t n = std::min(size, end_ - start_);
        std::memcpy(dest, buffer_.data() + start_, n);
        dest += n;
        start_ += n;
        size -= n;
    }
    return true;
}

bool IndexReader::readNumber(std::int32_t& value)
{
    unsigned char b[4];
    if (!readBytes(b, 4))
        return false;
    value = static_cast<std::int32_t>(fromLittleEndian(b, 4));
    return true;
}

bool IndexReader::readText(std::string& text)
{
    unsigned char b[4];
    if (!readBytes(b, 1))
        return false;
    std::uint32_t length = b[0];
    if (length == 0xFF) {
        if (!readBytes(b, 2))
            return false;
        length = fromLittleEndian(b, 2);
        if (length == 0xFFFF) {
            if (!readBytes(b, 4))
                return false;
            length = fromLittleEndian(b, 4);
        }
    }
    // Checked before the resize, so that a damaged prefix cannot ask for up to 4 GB.
    if (length > remaining_ + (end_ - start_))
        return false;
    text.resize(length);
    return readBytes(text.data(), length);
}

IndexReader::Result IndexReader::next(MailEntry& entry)
{
    std::int32_t state = 0;
    if (!readNumber(state))
        return Result::Damaged;
    // The marker stands where a record's state would, so it is tested before the cast.
    if (state == kIndexEndMarker)
        return Result::End;
    entry.state = static_cast<MailEntryState>(state);
    if (!readText(entry.sender) || !readText(entry.mailFilePath) || !readNumber(entry.receivedTime))
        return Result::Damaged;
    return Result::Record;
}

}  // namespace postbox
