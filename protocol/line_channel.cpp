#include "protocol/line_channel.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "platform/socket.h"
#include "core/server_context.h"
#include "store/mailfile.h"

namespace postbox {

namespace {

constexpr std::string_view kLineEnd = "\r\n";

// While mail data go to a file they are received through a block of this size,
// so that a large message takes few receives and writes.
constexpr std::size_t kStreamBlockSize = 64 * 1024;

// The first place in [from, end) where the terminator begins: its first byte
// is looked for with memchr, the rest compared there. Mail text has few CRs,
// so this runs at memchr's speed.
const char* findTerminator(const char* from, const char* end, std::string_view terminator)
{
    const std::size_t t = terminator.size();
    while (static_cast<std::size_t>(end - from) >= t) {
        const auto* first =
            static_cast<const char*>(std::memchr(from, terminator[0], static_cast<std::size_t>(end - from) - t + 1));
        if (first == nullptr)
            return nullptr;
        if (std::memcmp(first + 1, terminator.data() + 1, t - 1) == 0)
            return first;
        from = first + 1;
    }
    return nullptr;
}

}  // namespace

LineChannel::LineChannel(std::size_t growthStep) : growthStep_(growthStep > 0 ? growthStep : 4096) {}

LineChannel::~LineChannel()
{
    detach();
}

bool LineChannel::attach(int socket)
{
    auto own = std::make_unique<PlainTransport>(socket);
    if (!attach(*own))
        return false;
    ownTransport_ = std::move(own);
    return true;
}

bool LineChannel::attach(Transport& transport)
{
    detach();
    block_.reset(new (std::nothrow) char[growthStep_]);
    if (!block_) {
        fail(ChannelFailure::NoMemory, kErrorNoMemory);
        return false;
    }
    transport_ = &transport;
    allocated_ = growthStep_;
    length_ = 0;
    return true;
}

void LineChannel::detach()
{
    transport_ = nullptr;
    ownTransport_.reset();
    block_.reset();
    allocated_ = 0;
    length_ = 0;
}

bool LineChannel::hasLine(std::string_view terminator) const
{
    if (!block_ || terminator.empty())
        return false;
    return findTerminator(block_.get(), block_.get() + length_, terminator) != nullptr;
}

void LineChannel::fail(ChannelFailure failure, std::string text)
{
    failure_ = failure;
    lastError_ = std::move(text);
}

std::string LineChannel::lastError()
{
    std::string text;
    text.swap(lastError_);
    return text;
}

void LineChannel::consume(std::size_t count)
{
    std::memmove(block_.get(), block_.get() + count, length_ - count);
    length_ -= count;
}

void DataWriter::append(const char* data, std::size_t size)
{
    if (used_ + size > sizeof buffer_ || size >= sizeof buffer_ / 2)
        flush();
    if (size >= sizeof buffer_ / 2) {
        file_.write(data, size);
        return;
    }
    std::memcpy(buffer_ + used_, data, size);
    used_ += size;
}

void DataWriter::flush()
{
    if (used_ > 0) {
        const std::size_t size = std::exchange(used_, 0);
        file_.write(buffer_, size);
    }
}

void DataLineEnds::bareEnd(DataWriter& out)
{
    if (line_ == Line::LoneDot)
        out.append(".", 1);
    out.append("\r\n", 2);
    line_ = Line::StartAfterBare;
}

void DataLineEnds::feed(const char* data, std::size_t size, DataWriter& out)
{
    const char* p = data;
    const char* const end = data + size;
    while (p < end) {
        if (heldCr_) {
            heldCr_ = false;
            if (*p == '\n') {
                out.append("\r\n", 2);
                line_ = Line::Start;
                ++p;
                continue;
            }
            bareEnd(out);
            continue;  // the byte after the bare CR is taken in the next round
        }
        if (*p == '\r') {
            heldCr_ = true;
            ++p;
            continue;
        }
        if (*p == '\n') {
            bareEnd(out);
            ++p;
            continue;
        }
        switch (line_) {
        case Line::StartAfterBare:
            if (*p == '.')
                out.append(".", 1);
            line_ = Line::Body;
            break;
        case Line::Start: line_ = *p == '.' ? Line::LoneDot : Line::Body; break;
        case Line::LoneDot: line_ = Line::Body; break;
        case Line::Body: break;
        }
        // The rest of the line, and every whole CR LF line after it, as they are.
        const char* run = p + 1;
        for (;;) {
            // Up to the next CR, unless a bare LF comes first (found at memchr's speed).
            const auto* cr = static_cast<const char*>(std::memchr(run, '\r', static_cast<std::size_t>(end - run)));
            const char* stop = cr ? cr : end;
            if (const auto* lf = static_cast<const char*>(std::memchr(run, '\n', static_cast<std::size_t>(stop - run)))) {
                run = lf;
                break;
            }
            run = stop;
            // A CR LF followed by a byte that starts no period line keeps the run going.
            if (run + 2 < end && run[0] == '\r' && run[1] == '\n' && run[2] != '\r' && run[2] != '\n' &&
                run[2] != '.') {
                run += 3;
                continue;
            }
            break;
        }
        if (line_ == Line::LoneDot && run > p + 1)
            line_ = Line::Body;
        out.append(p, static_cast<std::size_t>(run - p));
        p = run;
    }
}

void DataLineEnds::finish(DataWriter& out)
{
    if (heldCr_) {
        heldCr_ = false;
        bareEnd(out);
    }
}

void LineChannel::writeOut(File& file, const char* data, std::size_t size, bool end)
{
    dataSeen_ += size;
    if (dataLimits_.maxSize > 0 && dataSeen_ > dataLimits_.maxSize) {
        dataTooLarge_ = true;  // the rest is read and dropped: the message is refused
        return;
    }
    if (!writeError_.empty())
        return;  // the rest is read and dropped, so that the client hears the refusal
    try {
        DataWriter out(file);
        lineEnds_.feed(data, size, out);
        if (end)
            lineEnds_.finish(out);
        out.flush();
    } catch (const FileError& error) {
        writeError_ = kErrorFileWrite;
        fileErrorText(error.kind(), writeError_);
    }
}

std::optional<std::size_t> LineChannel::receiveUntil(std::string_view terminator, File* file)
{
    std::size_t noHiddenPrefix = 0;
    return receive(terminator, file, noHiddenPrefix);
}

std::optional<std::size_t> LineChannel::receive(std::string_view terminator, File* file,
                                                std::size_t& hiddenPrefix)
{
    failure_ = ChannelFailure::None;
    if (terminator.empty() || transport_ == nullptr || !block_) {
        fail(ChannelFailure::Internal, kErrorInternal);
        return std::nullopt;
    }
    const std::size_t t = terminator.size();
    // A bound line may not make the block hold more than the line and its terminator.
    const std::size_t maxLength = (file == nullptr && lineLimit_ > 0) ? lineLimit_ + t : 0;
    std::size_t searchFrom = 0;
    if (file == nullptr)
        lineDeadline_ = std::chrono::steady_clock::now() + timeout_;

    for (;;) {
        // Search only where a terminator may begin that was not searched before.
        if (length_ >= t) {
            const char* base = block_.get();
            if (const char* hit = findTerminator(base + searchFrom, base + length_, terminator)) {
                // Bytes already buffered (behind mail data) are held to the same bound.
                if (maxLength > 0 && static_cast<std::size_t>(hit - base) > lineLimit_) {
                    fail(ChannelFailure::LineTooLong, kErrorLineTooLong);
                    return std::nullopt;
                }
                return static_cast<std::size_t>(hit - base);
            }
            searchFrom = length_ - t + 1;
        }

        if (file != nullptr && searchFrom > 0) {
            // Write out what can no longer be part of the terminator; keep the rest.
            std::size_t skip = std::min(hiddenPrefix, searchFrom);
            writeOut(*file, block_.get() + skip, searchFrom - skip);
            hiddenPrefix -= skip;
            consume(searchFrom);
            searchFrom = 0;
            if (dataLimits_.maxSize > 0 && dataSeen_ > 2 * dataLimits_.maxSize) {
                fail(ChannelFailure::TooLargeUnended, kErrorTooLarge);
                return std::nullopt;
            }
        }

        // Receive straight into the free part of the block. It grows by one step
        // only when full, which never happens while data go to a file: after a
        // write-out the block holds less than a terminator.
        if (maxLength > 0 && length_ >= maxLength) {
            fail(ChannelFailure::LineTooLong, kErrorLineTooLong);
            return std::nullopt;
        }
        if (length_ == allocated_ && !grow())
            return std::nullopt;
        std::size_t want = allocated_ - length_;
        if (maxLength > 0)
            want = std::min(want, maxLength - length_);

        const auto budget = waitBudget(file != nullptr);
        if (!budget)
            return std::nullopt;
        std::size_t received = 0;
        std::string error;
        const ReceiveStatus status =
            transport_->receive(block_.get() + length_, want, *budget, interruptFd_, received, error);
        switch (status) {
        case ReceiveStatus::Data:
            break;
        case ReceiveStatus::Again:
            continue;
        case ReceiveStatus::TimedOut:
            fail(ChannelFailure::TimedOut, kErrorTimedOut);
            return std::nullopt;
        case ReceiveStatus::Interrupted:
            fail(ChannelFailure::Stopped, kErrorStopped);
            return std::nullopt;
        case ReceiveStatus::Closed:
        case ReceiveStatus::Failed:
            // Bytes held back for a terminator that never came were data too.
            if (file != nullptr && dataLimits_.maxSize > 0 &&
                dataSeen_ + (length_ - std::min(hiddenPrefix, length_)) > 2 * dataLimits_.maxSize) {
                fail(ChannelFailure::TooLargeUnended, kErrorTooLarge);
                return std::nullopt;
            }
            if (status == ReceiveStatus::Failed)
                fail(ChannelFailure::Socket, std::move(error));
            else
                fail(ChannelFailure::Closed, kErrorClosed);
            return std::nullopt;
        }
        length_ += received;
        if (file != nullptr)
            dataReceived_ += static_cast<std::uint64_t>(received);
    }
}

std::optional<std::chrono::milliseconds> LineChannel::waitBudget(bool forFile)
{
    using namespace std::chrono;
    const auto now = steady_clock::now();
    if (!forFile) {
        if (timeout_.count() <= 0)
            return milliseconds(-1);
        const auto left = ceil<milliseconds>(lineDeadline_ - now);
        if (left.count() <= 0) {
            fail(ChannelFailure::TimedOut, kErrorTimedOut);
            return std::nullopt;
        }
        return left;
    }
    milliseconds budget = timeout_.count() > 0 ? timeout_ : milliseconds(-1);
    if (dataLimits_.minRate > 0) {
        // By then the bytes received so far would have come at the lowest rate allowed.
        const milliseconds owed(dataReceived_ * 1000 / dataLimits_.minRate);
        const auto left = ceil<milliseconds>(dataStart_ + std::max(dataLimits_.rateGrace, owed) - now);
        if (left.count() <= 0) {
            fail(ChannelFailure::TimedOut, kErrorTimedOut);
            return std::nullopt;
        }
        budget = budget.count() < 0 ? left : std::min(budget, left);
    }
    return budget;
}

bool LineChannel::grow()
{
    const std::size_t size = allocated_ + growthStep_;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[size]);
    if (!grown) {
        fail(ChannelFailure::NoMemory, kErrorNoMemory);
        return false;
    }
    std::memcpy(grown.get(), block_.get(), length_);
    block_ = std::move(grown);
    allocated_ = size;
    return true;
}

bool LineChannel::readLine(std::string& text, std::string_view terminator)
{
    auto found = receiveUntil(terminator, nullptr);
    if (!found)
        return false;
    const char* start = block_.get();
    const void* zero = std::memchr(start, '\0', *found);
    lastLineMalformed_ = zero || std::memchr(start, '\r', *found) || std::memchr(start, '\n', *found);
    std::size_t textLength = zero ? static_cast<std::size_t>(static_cast<const char*>(zero) - start) : *found;
    text.assign(start, textLength);
    consume(*found + terminator.size());
    return true;
}

bool LineChannel::receiveToFile(File& file, std::string_view terminator)
{
    failure_ = ChannelFailure::None;
    if (terminator.empty() || transport_ == nullptr || !block_) {
        fail(ChannelFailure::Internal, kErrorInternal);
        return false;
    }
    dataStart_ = std::chrono::steady_clock::now();
    dataReceived_ = 0;
    dataSeen_ = 0;
    dataTooLarge_ = false;
    writeError_.clear();
    lineEnds_ = DataLineEnds();
    // Swap in the larger stream block when one can be had (otherwise the line
    // block serves); the bytes that follow the terminator go back into the
    // line block afterwards, which grows in whole steps only if they need it.
    std::unique_ptr<char[]> lineBlock;
    std::size_t lineAllocated = 0;
    if (length_ + kLineEnd.size() <= kStreamBlockSize) {
        if (std::unique_ptr<char[]> stream{new (std::nothrow) char[kStreamBlockSize]}) {
            std::memcpy(stream.get(), block_.get(), length_);
            lineBlock = std::exchange(block_, std::move(stream));
            lineAllocated = std::exchange(allocated_, kStreamBlockSize);
        }
    }
    const bool received = streamToFile(file, terminator);
    if (lineBlock) {
        std::size_t size = lineAllocated;
        while (size < length_)
            size += growthStep_;
        if (size != lineAllocated)
            lineBlock.reset(new (std::nothrow) char[size]);
        if (lineBlock) {  // without it the stream block simply stays
            std::memcpy(lineBlock.get(), block_.get(), length_);
            block_ = std::move(lineBlock);
            allocated_ = size;
        }
    }
    return received;
}

bool LineChannel::streamToFile(File& file, std::string_view terminator)
{
    // The stream begins just after the command line's CR LF: put that CR LF in
    // front of the buffered bytes so that the terminator is found at the start too.
    std::size_t hiddenPrefix = 0;
    if (terminator.substr(0, kLineEnd.size()) == kLineEnd) {
        while (length_ + kLineEnd.size() > allocated_)
            if (!grow())
                return false;
        std::memmove(block_.get() + kLineEnd.size(), block_.get(), length_);
        std::memcpy(block_.get(), kLineEnd.data(), kLineEnd.size());
        length_ += kLineEnd.size();
        hiddenPrefix = kLineEnd.size();
    }

    auto found = receive(terminator, &file, hiddenPrefix);
    if (!found) {
        if (hiddenPrefix > 0 && block_) {
            // Nothing was written: take the inserted line end out again.
            std::size_t drop = std::min(hiddenPrefix, length_);
            consume(drop);
        }
        return false;
    }
    const std::size_t rest = *found > hiddenPrefix ? *found - hiddenPrefix : 0;
    writeOut(file, block_.get() + hiddenPrefix, rest, true);
    consume(*found + terminator.size());
    if (dataLimits_.maxSize > 0 && dataSeen_ > 2 * dataLimits_.maxSize) {
        fail(ChannelFailure::TooLargeUnended, kErrorTooLarge);
        return false;
    }
    if (dataTooLarge_) {
        fail(ChannelFailure::TooLarge, kErrorTooLarge);
        return false;
    }
    if (!writeError_.empty()) {  // the end was read: the channel can go on
        fail(ChannelFailure::FileWrite, std::move(writeError_));
        writeError_.clear();
        return false;
    }
    return true;
}

bool sendReply(Transport& transport, std::string_view text, ServerContext& context)
{
    std::string error;
    if (transport.send(text.data(), text.size(), false, context.SessionsAbortEvent.fd(), error))
        return true;
    context.log(std::move(error));
    return false;
}

bool sendReply(int socket, std::string_view text, ServerContext& context)
{
    PlainTransport transport(socket);
    return sendReply(transport, text, context);
}

std::string argumentReply(const std::string& line, std::size_t skip, std::string_view format, bool smtp,
                          std::string& argument)
{
    const std::string_view success = smtp ? "250 " : "+OK ";
    const std::string_view failure = smtp ? "500 " : "-ERR ";
    std::string reply;
    if (skip == 0) {
        reply.append(success).append(format);
    } else if (line.size() <= skip) {
        argument.clear();
        reply.append(failure).append("Invalid Syntax\r\n");
    } else {
        argument = line.substr(skip);
        reply.append(success);
        auto mark = format.find("%s");
        if (mark == std::string_view::npos) {
            reply.append(format);
        } else {
            reply.append(format.substr(0, mark)).append(argument).append(format.substr(mark + 2));
        }
    }
    return reply;
}

bool replyWithArgument(int socket, ServerContext& context, const std::string& line, std::size_t skip,
                       std::string_view format, bool smtp, std::string& argument)
{
    return sendReply(socket, argumentReply(line, skip, format, smtp, argument), context);
}

}  // namespace postbox
