// The line channel over a real connected socket pair: framing of lines and of
// mail data, the block's growth, the failure texts, and the reply helpers.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/file.h"
#include "protocol/line_channel.h"
#include "core/server_context.h"
#include "support/temp_folder.h"

using namespace postbox;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

using postbox::testing::TempFolder;

namespace {

constexpr std::string_view kCrLf = "\r\n";
constexpr std::string_view kEndOfData = "\r\n.\r\n";
constexpr std::size_t kStep = 4096;

struct LogRecorder : NotificationConsumer {
    std::vector<std::string> lines;
    void onLog(const std::string& text) override { lines.push_back(text); }
    void onMailAdded(Postbox&, const std::string&) override {}
    void onPostboxChanged(Postbox&) override {}
};


std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

File openForWriting(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::Write, FileShare::None, error);
    if (!file)
        throw std::runtime_error("cannot create " + path);
    return std::move(*file);
}

// A connected pair: the channel reads one end, the test writes the other. Each
// read has a time limit, so no test can hang on a missing byte.
class Connection {
public:
    Connection()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        ours_ = fds[0];
        peer_ = fds[1];
        if (!channel.attach(ours_))
            throw std::runtime_error("attach");
        channel.setTimeout(5s);
    }
    ~Connection()
    {
        // Unblocks a feeder still sending, then waits for it.
        ::shutdown(ours_, SHUT_RDWR);
        stop_ = true;
        for (auto& t : feeders_)
            t.join();
        channel.detach();
        ::close(ours_);
        ::close(peer_);
    }

    int ours() const { return ours_; }
    int peer() const { return peer_; }

    // Writes the bytes at once from the calling thread (small amounts only).
    void send(std::string_view data) { writeAll(data); }

    // Writes each chunk from a thread, and the next one only after the channel
    // has taken the previous one off the socket: every chunk is one receive.
    void trickle(std::vector<std::string> chunks)
    {
        feeders_.emplace_back([this, chunks = std::move(chunks)] {
            for (const auto& chunk : chunks) {
                if (stop_ || !writeAll(chunk))
                    return;
                waitDrained();
            }
        });
    }
    void trickle(const std::string& data, std::size_t chunkSize)
    {
        std::vector<std::string> chunks;
        for (std::size_t at = 0; at < data.size(); at += chunkSize)
            chunks.push_back(data.substr(at, chunkSize));
        trickle(std::move(chunks));
    }
    // Writes a large amount from a thread, as fast as the socket takes it.
    void stream(std::string data)
    {
        feeders_.emplace_back([this, data = std::move(data)] { writeAll(data); });
    }

    void closePeer() { ::shutdown(peer_, SHUT_WR); }

    // What the channel's side sent back, up to count bytes, waiting at most a second.
    std::string received(std::size_t count)
    {
        std::string out;
        while (out.size() < count) {
            pollfd p{peer_, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0)
                break;
            char buffer[4096];
            ssize_t n = ::recv(peer_, buffer, std::min(sizeof buffer, count - out.size()), 0);
            if (n <= 0)
                break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

    LineChannel channel{kStep};

private:
    bool writeAll(std::string_view data)
    {
        while (!data.empty()) {
            ssize_t n = ::send(peer_, data.data(), data.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }
    void waitDrained()
    {
        auto deadline = std::chrono::steady_clock::now() + 5s;
        int pending = 0;
        while (!stop_ && std::chrono::steady_clock::now() < deadline) {
            if (::ioctl(ours_, FIONREAD, &pending) != 0 || pending == 0)
                return;
            std::this_thread::sleep_for(50us);
        }
    }

    int ours_ = -1;
    int peer_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<std::thread> feeders_;
};

// Reads a line and says what happened, for compact expectations.
std::optional<std::string> line(LineChannel& channel)
{
    std::string text;
    if (!channel.readLine(text, kCrLf))
        return std::nullopt;
    return text;
}

}  // namespace

// ---- lines ----

TEST(LineChannelLines, TwoLinesInOneSegmentNeedOneReceive)
{
    Connection c;
    c.send("NOOP\r\nQUIT\r\n");
    EXPECT_EQ(line(c.channel), "NOOP");
    // Nothing more is sent: the second line must come from the block alone.
    c.channel.setTimeout(200ms);
    EXPECT_EQ(line(c.channel), "QUIT");
    EXPECT_EQ(c.channel.bufferedLength(), 0u);
}

TEST(LineChannelLines, TerminatorSplitAcrossReceives)
{
    Connection c;
    c.trickle({"HELO x\r", "\nNOOP", "\r", "\n"});
    EXPECT_EQ(line(c.channel), "HELO x");
    EXPECT_EQ(line(c.channel), "NOOP");
}

TEST(LineChannelLines, BareLineFeedEmptyLineAndZeroByte)
{
    Connection c;
    c.send("ab\ncd\r\n\r\nNO\0OP\r\nlast\r\n"sv);
    EXPECT_EQ(line(c.channel), "ab\ncd");  // a bare LF is no line end
    EXPECT_EQ(line(c.channel), "");
    EXPECT_EQ(line(c.channel), "NO");  // the text ends at the zero byte
    EXPECT_EQ(line(c.channel), "last");
}

TEST(LineChannelLines, LongLineGrowsTheBlockInWholeSteps)
{
    const std::string big(10000, 'x');
    for (std::size_t chunk : {std::size_t{20000}, std::size_t{1000}}) {
        SCOPED_TRACE(chunk);
        Connection c;
        EXPECT_EQ(c.channel.allocatedSize(), kStep);
        c.trickle(big + "\r\nNEXT\r\n", chunk);
        EXPECT_EQ(line(c.channel), big);
        EXPECT_EQ(c.channel.allocatedSize(), 3 * kStep);
        EXPECT_EQ(line(c.channel), "NEXT");
    }
}

TEST(LineChannelLines, PeerClosingMidLineGivesNoPartialLine)
{
    Connection c;
    c.send("PARTIAL");
    c.closePeer();
    std::string text = "untouched";
    EXPECT_FALSE(c.channel.readLine(text, kCrLf));
    EXPECT_EQ(text, "untouched");
    EXPECT_EQ(c.channel.lastFailure(), ChannelFailure::Closed);
    EXPECT_EQ(c.channel.lastError(), "Connection closed");
    EXPECT_EQ(c.channel.lastError(), "");  // fetching the text clears it
}

TEST(LineChannelLines, LineBoundAcceptsTheLimitAndRefusesMore)
{
    constexpr std::size_t kLimit = 64 * 1024;
    Connection c;
    c.channel.setLineLimit(kLimit);
    const std::string longest(kLimit, 'x');
    c.stream(longest + "\r\n" + std::string(1024 * 1024, 'y') + "\r\n");
    EXPECT_EQ(line(c.channel), longest);
    EXPECT_EQ(line(c.channel), std::nullopt);
    EXPECT_EQ(c.channel.lastFailure(), ChannelFailure::LineTooLong);
    EXPECT_EQ(c.channel.lastError(), "Line too long");
    // A megabyte without a line end may not make the block hold more than the bound.
    EXPECT_LE(c.channel.allocatedSize(), kLimit + 2 + kStep);
}

TEST(LineChannelLines, SilentPeerTimesOut)
{
    Connection c;
    c.channel.setTimeout(100ms);
    c.send("half a li");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(line(c.channel), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 90ms);
    EXPECT_EQ(c.channel.lastFailure(), ChannelFailure::TimedOut);
    EXPECT_EQ(c.channel.lastError(), "Timed out");

    TempFolder folder;
    File file = openForWriting(folder.file("1.pof"));
    EXPECT_FALSE(c.channel.receiveToFile(file, kEndOfData));
    EXPECT_EQ(c.channel.lastFailure(), ChannelFailure::TimedOut);
}

TEST(LineChannelLines, MisuseIsAnInternalError)
{
    Connection c;
    std::string text;
    EXPECT_FALSE(c.channel.readLine(text, ""));
    EXPECT_EQ(c.channel.lastError(), "Internal Application Error");

    LineChannel detached;
    EXPECT_EQ(detached.allocatedSize(), 0u);
    EXPECT_FALSE(detached.readLine(text, kCrLf));
    EXPECT_EQ(detached.lastError(), "Internal Application Error");

    c.channel.detach();
    EXPECT_EQ(c.channel.allocatedSize(), 0u);
    EXPECT_FALSE(c.channel.readLine(text, kCrLf));
    EXPECT_EQ(c.channel.lastFailure(), ChannelFailure::Internal);
}

// ---- mail data ----

class LineChannelData : public ::testing::Test {
protected:
    // Receives one message into a fresh file and returns its bytes, or none on failure.
    std::optional<std::string> receive(Connection& c)
    {
        const std::string path = folder.file(std::to_string(++count) + ".pof");
        File file = openForWriting(path);
        const bool ok = c.channel.receiveToFile(file, kEndOfData);
        file.close();
        if (!ok)
            return std::nullopt;
        return readWhole(path);
    }
    TempFolder folder;
    int count = 0;
};

TEST_F(LineChannelData, StoredBytesAreExactlyTheDataBeforeTheEndLine)
{
    struct Case {
        const char* name;
        std::string sent;
        std::string stored;
    };
    const Case cases[] = {
        {"end line alone", ".\r\n", ""},
        {"two lines", "a\r\nb\r\n.\r\n", "a\r\nb"},
        {"doubled period kept", "..x\r\n...\r\n.\r\n", "..x\r\n..."},
        {"empty last line", "a\r\n\r\n.\r\n", "a\r\n"},
        {"near misses", ".x\r\n. \r\n \r\n.\r\n", ".x\r\n. \r\n "},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        Connection c;
        c.send(test.sent + "QUIT\r\n");
        EXPECT_EQ(receive(c), test.stored);
        EXPECT_EQ(line(c.channel), "QUIT");  // bytes behind the end line stay for the next read
    }
}

TEST_F(LineChannelData, DataAlreadyBufferedWithTheDataLine)
{
    Connection c;
    c.send("DATA\r\n.\r\nDATA\r\nhello\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(line(c.channel), "DATA");
    EXPECT_EQ(receive(c), "");
    EXPECT_EQ(line(c.channel), "DATA");
    EXPECT_EQ(receive(c), "hello");
    EXPECT_EQ(line(c.channel), "QUIT");
}

TEST_F(LineChannelData, ManyCommandsBehindTheEndLineAllSurvive)
{
    // More than a line block's worth arrives in the same receive as the data.
    std::string commands;
    for (int n = 0; n < 3000; ++n)
        commands += "NOOP " + std::to_string(n) + "\r\n";
    Connection c;
    c.stream("body\r\n.\r\n" + commands);
    EXPECT_EQ(receive(c), "body");
    EXPECT_EQ(c.channel.allocatedSize() % kStep, 0u);
    for (int n = 0; n < 3000; ++n)
        ASSERT_EQ(line(c.channel), "NOOP " + std::to_string(n));
}

TEST_F(LineChannelData, MegabyteStreamsWithoutGrowingTheBlock)
{
    std::string message;
    while (message.size() < 1024 * 1024)
        message += std::string(78, static_cast<char>('a' + message.size() % 26)) + "\r\n";
    Connection c;
    c.stream(message + ".\r\nQUIT\r\n");
    auto stored = receive(c);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->size(), message.size() - 2);
    EXPECT_TRUE(*stored == message.substr(0, message.size() - 2));
    EXPECT_EQ(c.channel.allocatedSize(), kStep);
    EXPECT_EQ(line(c.channel), "QUIT");
}

TEST_F(LineChannelData, PeerClosingMidMessage)
{
    Connection c;
    const std::string sent = "Subject: cut\r\n\r\n" + std::string(20000, 'z');
    c.send(sent);
    c.closePeer();
    const std::string path = folder.file("cut.pof");
    File file = openForWriting(path);
    EXPECT_FALSE(c.channel.receiveToFile(file, kEndOfData));
    file.close();
    EXPECT_EQ(c.channel.lastError(), "Connection closed");
    // What was written out is the start of what was sent, nothing else.
    const std::string stored = readWhole(path);
    EXPECT_EQ(sent.compare(0, stored.size(), stored), 0);
}

// A failed write names its cause, and the data are still read to their end,
// so that the next command line follows them.
TEST_F(LineChannelData, WriteFailureNamesTheCauseAfterTheEnd)
{
    // /dev/full takes the open and refuses every write with "no space".
    for (std::size_t size : {std::size_t{5}, std::size_t{100000}, std::size_t{1000000}}) {
        SCOPED_TRACE(size);
        Connection c;
        c.stream(std::string(size, 'm') + "\r\n.\r\nQUIT\r\n");
        File full = openForWriting("/dev/full");
        EXPECT_FALSE(c.channel.receiveToFile(full, kEndOfData));
        EXPECT_EQ(c.channel.lastFailure(), ChannelFailure::FileWrite);
        EXPECT_EQ(c.channel.lastError(), "A error occured while writing to the mail file\nThe disk is full");
        EXPECT_EQ(line(c.channel), "QUIT");
    }
}

// A bare LF or CR in the data becomes CR LF; a line it begins that starts with
// "." gets the transparency period, and so does a lone "." that it ends, so a
// reader that ends a message at a lone "." line finds it only where the sender
// ended the data. Only CR LF "." CR LF ends the data.
TEST_F(LineChannelData, BareLineEndsBecomeCrLfAndPeriodsStayTransparent)
{
    struct Case {
        const char* name;
        std::string sent;
        std::string stored;
    };
    const Case cases[] = {
        {"bare LF between lines", "a\nb\r\n.\r\n", "a\r\nb"},
        {"bare CR between lines", "a\rb\r\n.\r\n", "a\r\nb"},
        {"bare LF end-of-data is a line of the message", "a\n.\nb\r\n.\r\n", "a\r\n..\r\nb"},
        {"bare CR end-of-data", "a\r.\rb\r\n.\r\n", "a\r\n..\r\nb"},
        {"half bare after CR LF", "a\r\n.\nb\r\n.\r\n", "a\r\n..\r\nb"},
        {"half bare before CR LF", "a\n.\r\nb\r\n.\r\n", "a\r\n..\r\nb"},
        {"CR CR LF", "a\r.\r\r\nb\r\n.\r\n", "a\r\n..\r\n\r\nb"},
        {"lone period then CR CR LF", "a\r\n.\r\r\nb\r\n.\r\n", "a\r\n..\r\n\r\nb"},
        {"period lines after a bare LF", "a\n.x\n..y\r\n.z\r\n.\r\n", "a\r\n..x\r\n...y\r\n.z"},
        {"at the very start", ".\nx\r\n.\r\n", "..\r\nx"},
        {"LF at the start", "\n.\n\r\n.\r\n", "\r\n..\r\n"},
        {"bare CR just before the end", "a\r\r\n.\r\n", "a\r\n"},
        {"LF CR", "a\n\rb\r\n.\r\n", "a\r\n\r\nb"},
        {"bare LF, no end of data yet", "a\n.\n\n.\r\n.\r\n", "a\r\n..\r\n\r\n.."},
    };
    for (const auto& test : cases) {
        for (std::size_t chunk : {test.sent.size() + 6, std::size_t{1}, std::size_t{2}, std::size_t{3}}) {
            SCOPED_TRACE(std::string(test.name) + ", pieces of " + std::to_string(chunk));
            Connection c;
            c.trickle(test.sent + "QUIT\r\n", chunk);
            const auto stored = receive(c);
            EXPECT_EQ(stored, test.stored);
            if (stored) {
                EXPECT_EQ(stored->find("\r\n.\r\n"), std::string::npos);
            }
            EXPECT_EQ(line(c.channel), "QUIT");
        }
    }
}

// Short converted pieces and long plain runs, large enough to pass through
// many writes: every byte lands in its place.
TEST_F(LineChannelData, LargeMixedMessageKeepsItsOrder)
{
    std::string sent;
    std::string stored;
    for (int block = 0; block < 300; ++block) {
        const char mark = static_cast<char>('a' + block % 26);
        const std::string longRun(1000 + 97 * (block % 40), mark);
        sent += longRun + "\n." + mark + "\r\n" + std::string(block % 7, mark) + "\r";
        stored += longRun + "\r\n.." + mark + "\r\n" + std::string(block % 7, mark) + "\r\n";
    }
    sent += "end\r\n";
    stored += "end";
    Connection c;
    c.stream(sent + ".\r\nQUIT\r\n");
    const auto got = receive(c);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), stored.size());
    EXPECT_TRUE(*got == stored);
    EXPECT_EQ(line(c.channel), "QUIT");
}

// The same conversation fed whole and in small pieces, each piece one receive,
// gives the same lines and the same files.
TEST_F(LineChannelData, TrickledInputGivesTheSameResult)
{
    const std::string input =
        "HELO x\r\nDATA\r\nSubject: s\r\n\r\n..dot\r\n.\r\r\nx\n.x\r\n\r\n.\r\n"
        "NOOP\r\nDATA\r\n.\r\nDATA\r\na\r\nb\r\n.\r\n\r\nQUIT\r\n";
    const std::vector<std::string> expected = {
        "line:HELO x", "line:DATA", "file:Subject: s\r\n\r\n..dot\r\n..\r\n\r\nx\r\n..x\r\n",
        "line:NOOP",   "line:DATA", "file:",
        "line:DATA",   "file:a\r\nb", "line:",
        "line:QUIT",
    };
    for (std::size_t chunk : {input.size(), std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4},
                              std::size_t{5}, std::size_t{7}}) {
        SCOPED_TRACE(chunk);
        Connection c;
        c.trickle(input, chunk);
        std::vector<std::string> seen;
        for (int steps = 0; steps < 20; ++steps) {
            auto text = line(c.channel);
            if (!text)
                break;
            seen.push_back("line:" + *text);
            if (*text == "DATA") {
                auto stored = receive(c);
                seen.push_back(stored ? "file:" + *stored : "failed");
            }
            if (*text == "QUIT")
                break;
        }
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(c.channel.allocatedSize(), kStep);
    }
}

// ---- replies ----

class Replies : public ::testing::Test {
protected:
    Connection c;
    ServerContext context;

    std::vector<std::string> logs()
    {
        LogRecorder recorder;
        context.drainNotifications(recorder);
        return recorder.lines;
    }
};

TEST_F(Replies, ReplyWithArgumentCases)
{
    struct Case {
        const char* line;
        std::size_t skip;
        const char* format;
        bool smtp;
        const char* reply;
        const char* argument;  // what the argument holds afterwards
    };
    const Case cases[] = {
        {"MAIL FROM:<a>", 10, "Mail from %s OK\r\n", true, "250 Mail from <a> OK\r\n", "<a>"},
        {"MAIL FROM: <a> ", 10, "Mail from %s OK\r\n", true, "250 Mail from  <a>  OK\r\n", " <a> "},
        {"MAIL FROM:", 10, "Mail from %s OK\r\n", true, "500 Invalid Syntax\r\n", ""},
        {"MAIL", 10, "Mail from %s OK\r\n", true, "500 Invalid Syntax\r\n", ""},
        {"RSET", 0, "OK %s\r\n", true, "250 OK %s\r\n", "before"},
        {"VRFY bob", 5, "%s @host\r\n", true, "250 bob @host\r\n", "bob"},
        {"USER bob", 5, "%s is welcome\r\n", false, "+OK bob is welcome\r\n", "bob"},
        {"USER", 5, "%s is welcome\r\n", false, "-ERR Invalid Syntax\r\n", ""},
        {"NOOP", 0, "\r\n", false, "+OK \r\n", "before"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.line);
        std::string argument = "before";
        EXPECT_TRUE(replyWithArgument(c.ours(), context, test.line, test.skip, test.format, test.smtp, argument));
        EXPECT_EQ(argument, test.argument);
        const std::string expected = test.reply;
        EXPECT_EQ(c.received(expected.size()), expected);
    }
    EXPECT_TRUE(logs().empty());
}

TEST_F(Replies, FailedSendIsLoggedWithTheErrorNumber)
{
    EXPECT_TRUE(sendReply(c.ours(), "250 OK\r\n", context));
    EXPECT_EQ(c.received(8), "250 OK\r\n");
    ::shutdown(c.peer(), SHUT_RDWR);
    ::shutdown(c.ours(), SHUT_WR);
    EXPECT_FALSE(sendReply(c.ours(), "250 OK\r\n", context));
    std::string argument;
    EXPECT_FALSE(replyWithArgument(c.ours(), context, "MAIL FROM:<a>", 10, "%s\r\n", true, argument));
    const std::string expected = "Socket Error :" + std::to_string(EPIPE);
    EXPECT_EQ(logs(), (std::vector<std::string>{expected, expected}));
}
