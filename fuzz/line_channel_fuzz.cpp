// The line channel's framing under arbitrary bytes and arbitrary receive sizes.
//
// Input: a small header, then the bytes the peer sends.
//   byte 0  bits 0-2: growth step, bits 3-5: line limit (tables below)
//   byte 1  which operation comes next, one bit per operation (0: readLine CR LF,
//           1: receiveToFile CR LF "." CR LF), repeating every eight operations
//   byte 2  number k (1 to 8) of chunk sizes that follow
//   k bytes chunk sizes (1 to 256), used in turn
// The stream is read twice: once all of it queued before the first read, once
// handed over one chunk at a time (each chunk only after the previous one was
// taken). Every call is checked against a plain model of the framing as it
// happens: lines never hold CR LF or a zero byte (and say whether their raw
// bytes held a CR, an LF or a zero byte), a file gets exactly the data
// before the end-of-data line made CR LF clean (and never holds that line),
// and with a line limit the block stays small.
// Without a limit the two runs must also agree with each other.

#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/file.h"
#include "protocol/line_channel.h"

namespace {

using namespace postbox;
using postbox::fuzz::ScratchFolder;

constexpr std::size_t kGrowthSteps[] = {4096, 1, 2, 3, 5, 16, 511, 4096};
constexpr std::size_t kLineLimits[] = {0, 0, 1, 2, 16, 100, 600, 5000};
constexpr std::size_t kMaxPayload = 16384;  // fits the socket buffer when queued at once
constexpr int kMaxOperations = 64;
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kEndOfData = "\r\n.\r\n";

enum class Op { Line, File };

struct Outcome {
    Op op;
    bool ok = false;
    ChannelFailure failure = ChannelFailure::None;  // when not ok
    std::string text;                               // the line, or the file's bytes
    bool malformed = false;                         // a line: it held CR, LF or a zero byte
};

struct Setup {
    std::size_t growthStep;
    std::size_t lineLimit;
    unsigned char pattern;
    std::vector<std::size_t> chunks;
    std::string_view payload;

    Op opAt(int i) const { return (pattern >> (i % 8)) & 1 ? Op::File : Op::Line; }
};

// Mail data as the file must hold them: every line end CR LF (a bare LF or CR
// counts as one), a line after a bare end that begins with "." with a second
// period, and a lone "." that a bare end closes as "..".
std::string cleanData(std::string_view data)
{
    std::string out;
    bool afterBare = false;
    std::size_t at = 0;
    while (at < data.size()) {
        const std::size_t end = data.find_first_of("\r\n", at);
        const std::string_view line = data.substr(at, end == std::string_view::npos ? end : end - at);
        std::size_t endSize = 0;
        bool bare = false;
        if (end != std::string_view::npos) {
            const bool crLf = data.compare(end, 2, "\r\n") == 0;
            endSize = crLf ? 2 : 1;
            bare = !crLf;
        }
        if (afterBare && !line.empty() && line[0] == '.')
            out += '.';
        else if (!afterBare && line == "." && bare)
            out += '.';
        out += line;
        if (end == std::string_view::npos)
            break;
        out += "\r\n";
        afterBare = bare;
        at = end + endSize;
    }
    return out;
}

// The framing as a plain search over the whole stream, one call at a time.
class Model {
public:
    Model(const Setup& setup) : setup_(setup), stream_(setup.payload) {}

    // A line longer than the limit is refused. One that was buffered whole
    // already when the call began (behind mail data) may also be handed out:
    // the channel has done so, and the fuzzing goes on past it; the fixed
    // behaviour is held by the regression test. refusalAlsoRight tells.
    Outcome readLine(std::size_t bufferedAtCall, bool& refusalAlsoRight)
    {
        refusalAlsoRight = false;
        const std::string_view rest = stream_.substr(pos_);
        const std::size_t end = rest.find(kLineEnd);
        if (const std::size_t limit = setup_.lineLimit; limit > 0) {
            const bool tooLong = end == std::string_view::npos ? rest.size() >= limit + kLineEnd.size() : end > limit;
            refusalAlsoRight = tooLong && end != std::string_view::npos && end + kLineEnd.size() <= bufferedAtCall;
            if (tooLong && !refusalAlsoRight)
                return {Op::Line, false, ChannelFailure::LineTooLong, {}};
        }
        if (end == std::string_view::npos)
            return {Op::Line, false, ChannelFailure::Closed, {}};
        std::string_view line = rest.substr(0, end);
        const bool malformed = line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
        line = line.substr(0, line.find('\0'));
        pos_ += end + kLineEnd.size();
        return {Op::Line, true, ChannelFailure::None, std::string(line), malformed};
    }

    // The data count as following a line end. A failed receive carries the
    // rest of the stream, of which the file may hold a prefix.
    Outcome receiveToFile()
    {
        const std::string_view rest = stream_.substr(pos_);
        const std::string virtualStream = std::string(kLineEnd) + std::string(rest);
        const std::size_t end = virtualStream.find(kEndOfData);
        if (end == std::string::npos)
            return {Op::File, false, ChannelFailure::Closed, cleanData(rest)};
        pos_ += end + kEndOfData.size() - kLineEnd.size();
        return {Op::File, true, ChannelFailure::None,
                end > kLineEnd.size() ? cleanData(std::string_view(virtualStream).substr(2, end - 2)) : std::string()};
    }

private:
    const Setup& setup_;
    std::string_view stream_;
    std::size_t pos_ = 0;
};

void checkOutcome(const Outcome& got, const Outcome& want)
{
    FUZZ_CHECK(got.op == want.op);
    FUZZ_CHECK(got.ok == want.ok);
    FUZZ_CHECK(got.failure == want.failure);
    if (got.ok || got.op == Op::Line)
        FUZZ_CHECK(got.text == want.text);
    if (got.op == Op::File)
        FUZZ_CHECK(got.text.find(kEndOfData) == std::string::npos && got.text.rfind(".\r\n", 0) != 0);
    if (got.ok && got.op == Op::Line)
        FUZZ_CHECK(got.malformed == want.malformed);
    else  // how much a failed receive wrote out depends on the receive sizes
        FUZZ_CHECK(std::string_view(want.text).substr(0, got.text.size()) == got.text);
}

// How far a call may grow the block. readLine with a limit grows it only while
// it holds less than the limit plus the terminator; receiveToFile only as far as
// the bytes it leaves behind the terminator need (plus the line end it puts in
// front of the data).
std::size_t growthBound(const Setup& setup, Op op, std::size_t before, std::size_t buffered)
{
    if (op == Op::Line)
        return std::max(before, setup.lineLimit + kLineEnd.size() + setup.growthStep);
    return std::max(before, buffered + kLineEnd.size()) + setup.growthStep;
}

// Hands the payload over chunk by chunk, each one only after the reader took
// the previous one, then half-closes.
class ChunkWriter {
public:
    ChunkWriter(const Setup& setup, int readerFd, int writerFd)
        : setup_(setup), readerFd_(readerFd), writerFd_(writerFd), thread_([this] { run(); })
    {
    }
    ~ChunkWriter()
    {
        stop_ = true;
        thread_.join();
    }
    ChunkWriter(const ChunkWriter&) = delete;
    ChunkWriter& operator=(const ChunkWriter&) = delete;

private:
    bool queueEmpty() const
    {
        int queued = 0;
        return ::ioctl(readerFd_, FIONREAD, &queued) != 0 || queued == 0;
    }
    void run()
    {
        std::size_t pos = 0;
        for (std::size_t i = 0; pos < setup_.payload.size() && !stop_; ++i) {
            while (!stop_ && !queueEmpty())
                std::this_thread::yield();
            if (stop_)
                break;
            const std::size_t size = std::min(setup_.chunks[i % setup_.chunks.size()], setup_.payload.size() - pos);
            ssize_t n = ::send(writerFd_, setup_.payload.data() + pos, size, MSG_NOSIGNAL);
            if (n <= 0)
                break;
            pos += static_cast<std::size_t>(n);
        }
        ::shutdown(writerFd_, SHUT_WR);
    }

    const Setup& setup_;
    int readerFd_;
    int writerFd_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::vector<Outcome> readAll(const Setup& setup, int fd)
{
    static const bool trace = std::getenv("FUZZ_TRACE") != nullptr;
    std::vector<Outcome> outcomes;
    Model model(setup);
    LineChannel channel(setup.growthStep);
    FUZZ_CHECK(channel.attach(fd));
    channel.setLineLimit(setup.lineLimit);
    const std::string dataPath = ScratchFolder::file("data");

    for (int i = 0; i < kMaxOperations; ++i) {
        Outcome outcome{setup.opAt(i), false, ChannelFailure::None, {}};
        Outcome expected;
        bool refusalAlsoRight = false;
        const std::size_t allocatedBefore = channel.allocatedSize();
        if (outcome.op == Op::Line) {
            expected = model.readLine(channel.bufferedLength(), refusalAlsoRight);
            std::string line = "stale";
            outcome.ok = channel.readLine(line, kLineEnd);
            if (outcome.ok) {
                FUZZ_CHECK(line.find(kLineEnd) == std::string::npos);
                FUZZ_CHECK(line.find('\0') == std::string::npos);
                outcome.text = std::move(line);
                outcome.malformed = channel.lastLineMalformed();
            }
        } else {
            expected = model.receiveToFile();
            FileErrorKind error = FileErrorKind::None;
            auto file = File::open(dataPath, FileAccess::Write, FileShare::None, error);
            FUZZ_CHECK(file.has_value());
            outcome.ok = channel.receiveToFile(*file, kEndOfData);
            file->close();
            outcome.text = postbox::fuzz::readWholeFile(dataPath);
        }
        if (!outcome.ok) {
            outcome.failure = channel.lastFailure();
            FUZZ_CHECK(!channel.lastError().empty());
            FUZZ_CHECK(channel.lastError().empty());  // fetching clears it
        }
        if (trace)
            std::fprintf(stderr, "op %d %s ok=%d allocated=%zu buffered=%zu text=%zu\n", i,
                         outcome.op == Op::Line ? "line" : "file", outcome.ok, channel.allocatedSize(),
                         channel.bufferedLength(), outcome.text.size());
        if (!(refusalAlsoRight && !outcome.ok && outcome.failure == ChannelFailure::LineTooLong))
            checkOutcome(outcome, expected);
        FUZZ_CHECK(channel.bufferedLength() <= channel.allocatedSize());
        if (setup.lineLimit > 0)
            FUZZ_CHECK(channel.allocatedSize() <=
                       growthBound(setup, outcome.op, allocatedBefore, channel.bufferedLength()));
        const bool ended = !outcome.ok;  // a channel is not used after a failure
        outcomes.push_back(std::move(outcome));
        if (ended)
            break;
    }
    return outcomes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3)
        return 0;
    Setup setup;
    setup.growthStep = kGrowthSteps[data[0] & 7];
    setup.lineLimit = kLineLimits[(data[0] >> 3) & 7];
    setup.pattern = data[1];
    const std::size_t k = 1 + data[2] % 8;
    if (size < 3 + k)
        return 0;
    for (std::size_t i = 0; i < k; ++i)
        setup.chunks.push_back(1 + std::size_t{data[3 + i]});
    setup.payload = std::string_view(reinterpret_cast<const char*>(data) + 3 + k, size - 3 - k);
    if (setup.payload.size() > kMaxPayload)
        setup.payload = setup.payload.substr(0, kMaxPayload);

    // All of the stream queued before the first read.
    std::vector<Outcome> whole;
    {
        postbox::fuzz::SocketPair pair;
        std::size_t sent = 0;
        while (sent < setup.payload.size()) {
            ssize_t n = ::send(pair.client, setup.payload.data() + sent, setup.payload.size() - sent, MSG_NOSIGNAL);
            FUZZ_CHECK(n > 0);
            sent += static_cast<std::size_t>(n);
        }
        ::shutdown(pair.client, SHUT_WR);
        whole = readAll(setup, pair.server);
    }

    // The same stream one chunk per receive.
    std::vector<Outcome> chunked;
    {
        postbox::fuzz::SocketPair pair;
        ChunkWriter writer(setup, pair.server, pair.client);
        chunked = readAll(setup, pair.server);
    }

    // Without a limit nothing may depend on how the bytes arrived.
    if (setup.lineLimit == 0) {
        FUZZ_CHECK(whole.size() == chunked.size());
        for (std::size_t i = 0; i < whole.size(); ++i) {
            FUZZ_CHECK(whole[i].ok == chunked[i].ok);
            FUZZ_CHECK(whole[i].failure == chunked[i].failure);
            if (whole[i].ok)
                FUZZ_CHECK(whole[i].text == chunked[i].text);
        }
    }
    return 0;
}
