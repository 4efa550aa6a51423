// What the line channel refuses or cuts short: lines holding a line break or a
// zero byte, a line that does not come whole within its time, mail data past
// their size limit or below their lowest rate, and every wait once the
// interrupt descriptor is readable.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/file.h"
#include "protocol/line_channel.h"
#include "support/temp_folder.h"

using namespace postbox;
using namespace std::chrono_literals;
using postbox::testing::TempFolder;

namespace {

// A channel on one end of a socket pair; the test writes the other end.
class Pair {
public:
    Pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        ours_ = fds[0];
        peer_ = fds[1];
        channel.attach(ours_);
        channel.setTimeout(10s);
    }
    ~Pair()
    {
        stop_ = true;
        if (feeder_.joinable())
            feeder_.join();
        channel.detach();
        ::close(ours_);
        ::close(peer_);
    }
    void send(const std::string& data) { ::send(peer_, data.data(), data.size(), MSG_NOSIGNAL); }
    void closePeer() { ::shutdown(peer_, SHUT_WR); }
    // Sends one chunk every gap until all are sent or the test is over; counts what was sent.
    void feed(std::string chunk, int times, std::chrono::milliseconds gap)
    {
        feeder_ = std::thread([this, chunk, times, gap] {
            for (int i = 0; i < times && !stop_; ++i) {
                send(chunk);
                ++fed;
                std::this_thread::sleep_for(gap);
            }
        });
    }

    LineChannel channel{4096};
    std::atomic<int> fed{0};

private:
    int ours_ = -1;
    int peer_ = -1;
    std::atomic<bool> stop_{false};
    std::thread feeder_;
};

File createFile(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::Write, FileShare::None, error);
    if (!file)
        throw std::runtime_error("cannot create " + path);
    return std::move(*file);
}

}  // namespace

TEST(LineChannelLimits, LinesHoldingALineBreakOrAZeroByteAreMarked)
{
    struct Case {
        std::string sent;
        std::string line;
        bool malformed;
    };
    const Case cases[] = {
        {"NOOP\r\n", "NOOP", false},
        {"\r\n", "", false},
        {"MAIL FROM:<a\x07" "b>\r\n", "MAIL FROM:<a\x07" "b>", false},  // other control bytes pass
        {"MAIL FROM:<a>\nRCPT TO:<b>\r\n", "MAIL FROM:<a>\nRCPT TO:<b>", true},
        {"NOOP\rRSET\r\n", "NOOP\rRSET", true},
        {"NOOP\r\r\n", "NOOP\r", true},
        {std::string("NO\0OP\r\n", 7), "NO", true},
    };
    Pair pair;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        pair.send(c.sent);
        std::string text;
        ASSERT_TRUE(pair.channel.readLine(text, "\r\n"));
        EXPECT_EQ(text, c.line);
        EXPECT_EQ(pair.channel.lastLineMalformed(), c.malformed);
    }
}

TEST(LineChannelLimits, ALineMustComeWholeWithinItsTime)
{
    // A byte every 20 ms for two seconds keeps the line coming; it is still
    // cut off when its time is up, not when the bytes stop.
    Pair pair;
    pair.channel.setTimeout(300ms);
    pair.feed("x", 100, 20ms);
    std::string text;
    EXPECT_FALSE(pair.channel.readLine(text, "\r\n"));
    EXPECT_EQ(pair.channel.lastFailure(), ChannelFailure::TimedOut);
    EXPECT_LT(pair.fed.load(), 100);
}

TEST(LineChannelLimits, TheInterruptEndsEveryWait)
{
    TempFolder folder;
    ManualResetEvent stop;
    stop.set();
    Pair pair;
    pair.channel.setInterrupt(stop.fd());
    std::string text;
    EXPECT_FALSE(pair.channel.readLine(text, "\r\n"));
    EXPECT_EQ(pair.channel.lastFailure(), ChannelFailure::Stopped);
    File file = createFile(folder.file("data"));
    EXPECT_FALSE(pair.channel.receiveToFile(file, "\r\n.\r\n"));
    EXPECT_EQ(pair.channel.lastFailure(), ChannelFailure::Stopped);

    // A line already received is still handed out.
    Pair buffered;
    buffered.send("NOOP\r\nQUIT\r\n");
    ASSERT_TRUE(buffered.channel.readLine(text, "\r\n"));
    buffered.channel.setInterrupt(stop.fd());
    ASSERT_TRUE(buffered.channel.readLine(text, "\r\n"));
    EXPECT_EQ(text, "QUIT");
}

TEST(LineChannelLimits, MailDataPastTheirSizeLimit)
{
    struct Case {
        std::size_t size;
        bool ended;  // the end-of-data line is sent
        bool ok;
        ChannelFailure failure;
    };
    const Case cases[] = {
        {1000, true, true, ChannelFailure::None},
        {1001, true, false, ChannelFailure::TooLarge},
        {2000, true, false, ChannelFailure::TooLarge},
        {2001, true, false, ChannelFailure::TooLargeUnended},
        {100000, false, false, ChannelFailure::TooLargeUnended},  // cut off before the peer stops
    };
    TempFolder folder;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        Pair pair;
        pair.channel.setDataLimits({1000, 0, 0ms});
        File file = createFile(folder.file("data"));
        std::thread sender([&] { pair.send(std::string(c.size, 'd') + (c.ended ? "\r\n.\r\nNEXT\r\n" : "")); });
        EXPECT_EQ(pair.channel.receiveToFile(file, "\r\n.\r\n"), c.ok);
        EXPECT_EQ(pair.channel.lastFailure(), c.failure);
        if (c.failure == ChannelFailure::TooLarge) {  // the data have ended: the next line follows
            std::string text;
            ASSERT_TRUE(pair.channel.readLine(text, "\r\n"));
            EXPECT_EQ(text, "NEXT");
        }
        if (c.ok) {
            EXPECT_EQ(file.length(), c.size);
        }
        pair.closePeer();
        sender.join();
    }
}

TEST(LineChannelLimits, MailDataBelowTheirLowestRateTimeOut)
{
    TempFolder folder;
    {
        // 10 bytes every 20 ms is 500 bytes a second, half the rate asked for.
        Pair pair;
        pair.channel.setDataLimits({0, 1000, 200ms});
        pair.feed(std::string(10, 's'), 500, 20ms);
        File file = createFile(folder.file("slow"));
        EXPECT_FALSE(pair.channel.receiveToFile(file, "\r\n.\r\n"));
        EXPECT_EQ(pair.channel.lastFailure(), ChannelFailure::TimedOut);
        EXPECT_LT(pair.fed.load(), 500);
    }
    {
        Pair pair;
        pair.channel.setDataLimits({0, 1000, 200ms});
        File file = createFile(folder.file("fast"));
        std::thread sender([&] { pair.send(std::string(100000, 'f') + "\r\n.\r\n"); });
        EXPECT_TRUE(pair.channel.receiveToFile(file, "\r\n.\r\n"));
        sender.join();
    }
}
