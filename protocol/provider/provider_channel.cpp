/*
 * Streams a message from a server connection into a file while rewriting it into stored form. The
 * channel keeps received bytes in one block between start_ and end_; its read methods consume from
 * there and refill it when it runs dry. Message bytes go on to the writer's put(), which converts
 * them one by one, buffers them, and drains large blocks to the hash and the file. The writer
 * holds back the end of its buffer, so finish() must follow the last put(). A failed read is
 * remembered for channelFailureText().
 */
#include "protocol/provider/provider_channel.h"

#include <algorithm>
#include <cstring>

#include "protocol/line_channel.h"
#include "store/text.h"

namespace postbox {

namespace {
constexpr std::size_t kBlock = 64 * 1024;
constexpr std::size_t kWriteBlock = 256 * 1024;
// How often the free space is looked at while a message is written.
constexpr std::uint64_t kRoomCheckBytes = 1 << 20;
}  // namespace

StoredFormWriter::StoredFormWriter(File* file, bool alreadyStuffed) : file_(file), alreadyStuffed_(alreadyStuffed)
{
    buffer_.reserve(kWriteBlock + 8);
}

// While the envelope lasts, each stored byte is also gathered in line_, so added CRs and periods
// count and positions match the file.
void StoredFormWriter::emit(char c)
{
    buffer_ += c;
    if (!inEnvelope_)
        return;
    line_ += c;
    if (c == '\n')
        lineEnded();
    else if (line_.size() > 998) {
        inEnvelope_ = false;  // no field line is that long
        // stored() includes buffered bytes, so subtracting the line gives its first byte: with
        // 1200 stored and 999 in line_, the copy starts at 201.
        copyStart_ = stored() - line_.size();
    }
}

// Decides whether the line just ended is still an envelope field.
void StoredFormWriter::lineEnded()
{
    static const char* const kEnvelope[] = {"RETURN-PATH:", "X-ORIGINAL-TO:", "DELIVERED-TO:"};
    // A line beginning with a space or tab continues the field above it, so it belongs to the
    // envelope just when that field did. line_ holds at least its LF here, so line_[0] exists.
    bool envelope = lastWasEnvelope_ && (line_[0] == ' ' || line_[0] == '\t');
    for (const char* name : kEnvelope) {
        const std::size_t length = std::strlen(name);
        if (line_.size() >= length && upperCase(line_.substr(0, length)) == name)
            envelope = true;
    }
    if (!envelope) {
        inEnvelope_ = false;
        copyStart_ = stored() - line_.size();
    }
    lastWasEnvelope_ = envelope;
    line_.clear();
}

void StoredFormWriter::hashWritten(const char* data, std::size_t size, std::uint64_t offset)
{
    // offset is the stored position of data[0]. A block wholly before copyStart_ adds nothing; one
    // that straddles it is cut: offset 0, size 500 and copyStart_ 201 hash the last 299 bytes.
    if (offset + size <= copyStart_)
        return;
    const std::size_t skip = offset >= copyStart_ ? 0 : static_cast<std::size_t>(copyStart_ - offset);
    copyHash_.add(data + skip, size - skip);
}

std::optional<std::uint64_t> StoredFormWriter::allowance() const
{
    if (limits_.maxSize == 0)
        return std::nullopt;
    const std::uint64_t most = 2 * limits_.maxSize;
    // With maxSize 100 and 150 bytes taken, 50 are left. Zero means the bound is reached, while
    // nullopt means there is none.
    return taken_ >= most ? 0 : most - taken_;
}

void StoredFormWriter::put(const char* data, std::size_t size)
{
    // Counted before any refusal, so allowance() keeps shrinking while a refused message is read
    // and dropped.
    taken_ += size;
    if (limits_.maxSize != 0 && taken_ > limits_.maxSize)
        tooLarge_ = true;
    if (tooLarge_ || noRoom_) {
        buffer_.clear();  // refused: the rest is read and dropped
        return;
    }
    for (std::size_t i = 0; i < size; ++i) {
        const char c = data[i];
        if (lineStart_ && c == '.' && !alreadyStuffed_)
            emit('.');
        // afterCr_ and lineStart_ outlive the call, so a CR LF split between two calls does not
        // gain a second CR.
        if (c == '\n' && !afterCr_)
            emit('\r');
        emit(c);
        afterCr_ = c == '\r';
        lineStart_ = c == '\n';
    }
    if (buffer_.size() >= kWriteBlock)
        drain(false);
}

// Writes the block but its last two bytes, which may be the final line end.
void StoredFormWriter::drain(bool all)
{
    // The last two bytes stay in the buffer because whether they end the message is known only in
    // finish(); once written they could not be taken back.
    const std::size_t keep = all ? 0 : std::min<std::size_t>(2, buffer_.size());
    const std::size_t count = buffer_.size() - keep;
    if (count == 0)
        return;
    if (inEnvelope_) {  // a top line that long is no field: the copy begins with it
        // copyStart_ is still 0 inside the envelope, so it must be settled before hashing, or the
        // envelope fields would be hashed too.
        inEnvelope_ = false;
        copyStart_ = stored() - line_.size();
    }
    hashWritten(buffer_.data(), count, stored_);
    // Asks before the first write and then once about 1 MiB has gone by since the last check,
    // counting the block about to be written.
    if (file_ && limits_.room && (stored_ == 0 || stored_ + count >= checkedRoomAt_ + kRoomCheckBytes)) {
        checkedRoomAt_ = stored_ + count;
        if (!limits_.room()) {
            noRoom_ = true;
            buffer_.clear();
            return;
        }
    }
    if (file_)
        file_->write(buffer_.data(), count);
    stored_ += count;
    buffer_.erase(0, count);
}

void StoredFormWriter::finish()
{
    if (tooLarge_ || noRoom_)
        return;
    if (inEnvelope_) {
        inEnvelope_ = false;
        copyStart_ = stored() - line_.size();
    }
    // Leaves at most two bytes to inspect. For "a", CR LF, "b", CR LF this writes four bytes, the
    // closing CR LF is dropped, and the stored length is 4.
    drain(false);
    if (buffer_.size() >= 2 && buffer_.compare(buffer_.size() - 2, 2, "\r\n") == 0)
        buffer_.resize(buffer_.size() - 2);
    drain(true);
}

ProviderChannel::ProviderChannel(std::unique_ptr<Transport> transport, std::chrono::milliseconds stall,
                                 int interruptFd)
    : transport_(std::move(transport)), stall_(stall), interruptFd_(interruptFd), block_(new char[kBlock])
{
}

void ProviderChannel::setTransport(std::unique_ptr<Transport> transport)
{
    transport_ = std::move(transport);
    start_ = end_ = 0;
}

// Ok never clears failure_, so an earlier failure stays visible after later successes.
ProviderChannel::Status ProviderChannel::failedWith(Status status)
{
    if (status != Status::Ok)
        failure_ = status;
    return status;
}

ProviderChannel::Status ProviderChannel::send(std::string_view text)
{
    if (transport_->send(text.data(), text.size(), false, interruptFd_, error_))
        return Status::Ok;
    return failedWith(Status::Failed);
}

// Callers come with an empty block, or with at most two bytes held by readDotted(), so moving
// those to the front always leaves space to receive. The status is not recorded here; callers pass
// it to failedWith().
ProviderChannel::Status ProviderChannel::fill(std::chrono::milliseconds wait, int interruptFd)
{
    if (start_ == end_)
        start_ = end_ = 0;
    else if (end_ == kBlock) {
        std::memmove(block_.get(), block_.get() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
    }
    while (true) {
        std::size_t received = 0;
        switch (transport_->receive(block_.get() + end_, kBlock - end_, wait, interruptFd, received, error_)) {
        case ReceiveStatus::Data:
            end_ += received;
            return Status::Ok;
        case ReceiveStatus::Again:
            continue;
        case ReceiveStatus::Closed:
            error_ = kErrorClosed;
            return Status::Closed;
        case ReceiveStatus::TimedOut:
            error_ = kErrorTimedOut;
            return Status::TimedOut;
        case ReceiveStatus::Interrupted:
            error_ = kErrorStopped;
            return Status::Interrupted;
        case ReceiveStatus::Failed:
            return Status::Failed;
        }
    }
}

ProviderChannel::Status ProviderChannel::readLine(std::string& line, std::size_t limit)
{
    line.clear();
    while (true) {
        const char* begin = block_.get() + start_;
        const char* found = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
        const std::size_t take = found ? static_cast<std::size_t>(found - begin) : end_ - start_;
        // Checked before appending, so line never grows past limit. A CR before the LF counts
        // towards it.
        if (line.size() + take > limit) {
            error_ = kErrorLineTooLong;
            return failedWith(Status::TooLong);
        }
        line.append(begin, take);
        start_ += take;
        if (found) {
            ++start_;
            // Removed from line, not from the block, so it also works when CR and LF arrive in
            // separate fills.
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            return Status::Ok;
        }
        if (const Status status = fill(stall_); status != Status::Ok)
            return failedWith(status);
    }
}

ProviderChannel::Status ProviderChannel::readCount(std::uint64_t count, StoredFormWriter& writer)
{
    // Data announced past what the writer allows are never read: the server is cut off.
    if (const auto allowance = writer.allowance(); allowance && count > *allowance) {
        writer.refuseAnnounced();
        error_ = kErrorTooLarge;
        return failedWith(Status::TooLarge);
    }
    while (count > 0) {
        if (start_ == end_)
            if (const Status status = fill(stall_); status != Status::Ok)
                return failedWith(status);
        // Stops exactly at count; what follows in the block stays for the next read.
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - start_));
        writer.put(block_.get() + start_, take);
        start_ += take;
        count -= take;
    }
    return Status::Ok;
}

ProviderChannel::Status ProviderChannel::readCount(std::uint64_t count, std::string& text, std::size_t limit)
{
    text.clear();
    while (count > 0) {
        if (start_ == end_)
            if (const Status status = fill(stall_); status != Status::Ok)
                return failedWith(status);
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(count, end_ - start_));
        // Bytes past limit are still consumed, which keeps the channel in step with the server:
        // count 10 and limit 4 keep 4 and consume 10.
        if (text.size() < limit)
            text.append(block_.get() + start_, std::min(take, limit - text.size()));
        start_ += take;
        count -= take;
    }
    return Status::Ok;
}

// Copies whole lines up to the line that is "." alone; a line is passed on as
// soon as its end is seen, so only the end marker needs a look ahead.
ProviderChannel::Status ProviderChannel::readDotted(StoredFormWriter& writer)
{
    // The caller must have consumed the reply's status line, since the first byte is taken as a
    // line start.
    bool lineStart = true;
    while (true) {
        if (const auto allowance = writer.allowance(); allowance && *allowance == 0) {
            error_ = kErrorTooLarge;
            return failedWith(Status::TooLarge);
        }
        if (start_ == end_)
            if (const Status status = fill(stall_); status != Status::Ok)
                return failedWith(status);
        if (lineStart && block_[start_] == '.') {
            // Need ".\r\n" or ".\n" to decide.
            while (end_ - start_ < 3) {
                if (end_ - start_ >= 2 && block_[start_ + 1] == '\n')
                    break;
                if (const Status status = fill(stall_); status != Status::Ok)
                    return failedWith(status);
            }
            if (block_[start_ + 1] == '\n') {
                start_ += 2;
                return Status::Ok;
            }
            if (block_[start_ + 1] == '\r' && block_[start_ + 2] == '\n') {
                start_ += 3;
                return Status::Ok;
            }
        }
        // Computed after the look ahead, because fill() may have moved the bytes within the block.
        const char* begin = block_.get() + start_;
        const char* found = static_cast<const char*>(std::memchr(begin, '\n', end_ - start_));
        const std::size_t take = found ? static_cast<std::size_t>(found - begin) + 1 : end_ - start_;
        writer.put(begin, take);
        start_ += take;
        // A piece without LF leaves this false, so a period that opens the next fill in mid-line
        // is not taken for the end marker.
        lineStart = found != nullptr;
    }
}

ProviderChannel::Status ProviderChannel::waitForData(std::chrono::milliseconds wait, int stopFd)
{
    if (start_ < end_)
        return Status::Ok;
    const Status status = fill(wait, stopFd);
    // Running out of time or being stopped is an expected end of waiting, so neither changes
    // lastFailure().
    if (status != Status::TimedOut && status != Status::Interrupted)
        failedWith(status);
    return status;
}

std::string channelFailureText(const ProviderChannel& channel, const std::string& what)
{
    switch (channel.lastFailure()) {
    case ProviderChannel::Status::TimedOut:
        return "the " + what + " timed out";
    case ProviderChannel::Status::TooLong:
        return "a line of the " + what + " is too long";
    case ProviderChannel::Status::Closed:
        return "the server closed the connection during the " + what;
    case ProviderChannel::Status::Interrupted:
        return "the gateway is shutting down";
    case ProviderChannel::Status::TooLarge:
        return "the server sent more than twice --max-message-size in the " + what + "; it was cut off";
    case ProviderChannel::Status::Failed:
    case ProviderChannel::Status::Ok:
        break;
    }
    return "the " + what + " failed" + (channel.error().empty() ? "" : ": " + channel.error());
}

}  // namespace postbox
