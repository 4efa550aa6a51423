// Inputs found by the fuzz targets, kept as tests of the same code path.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/file.h"
#include "protocol/line_channel.h"

using namespace postbox;
using namespace std::chrono_literals;
using namespace std::string_view_literals;

namespace {

struct ReadResult {
    bool ok = false;
    ChannelFailure failure = ChannelFailure::None;
    std::string line;
};

// Mail data that end at once (".\r\n"), then one command line, read with
// receiveToFile and readLine. split sends the command line only after the
// data have been taken; otherwise both arrive in one segment.
ReadResult dataThenLine(std::string_view stream, std::size_t limit, std::size_t growthStep, bool split)
{
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        throw std::runtime_error("socketpair");
    char pattern[] = "/tmp/postbox-fuzz-regression-XXXXXX";
    if (::mkdtemp(pattern) == nullptr)
        throw std::runtime_error("mkdtemp");
    const std::string folder = pattern;

    auto sendAllOf = [&](std::string_view bytes) {
        if (::send(fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            throw std::runtime_error("send");
    };
    const std::size_t dataEnd = stream.find(".\r\n") + 3;
    sendAllOf(split ? stream.substr(0, dataEnd) : stream);

    ReadResult result;
    {
        LineChannel channel(growthStep);
        channel.attach(fds[0]);
        channel.setTimeout(5s);
        channel.setLineLimit(limit);
        FileErrorKind error = FileErrorKind::None;
        auto file = File::open(folder + "/data", FileAccess::Write, FileShare::None, error);
        EXPECT_TRUE(file.has_value());
        EXPECT_TRUE(channel.receiveToFile(*file, "\r\n.\r\n"));
        if (split)
            sendAllOf(stream.substr(dataEnd));
        ::shutdown(fds[1], SHUT_WR);
        result.ok = channel.readLine(result.line, "\r\n");
        result.failure = channel.lastFailure();
    }
    ::close(fds[0]);
    ::close(fds[1]);
    std::filesystem::remove_all(folder);
    return result;
}

}  // namespace

// A line limit bounds the line that readLine hands out, whether the line was
// already buffered behind the mail data or arrived later: the same bytes must
// give the same result however the peer's segments fell.
TEST(FuzzRegression, LineLimitHoldsForLinesBufferedBehindMailData)
{
    // line_channel_fuzz: growth step 5, limit 1, a receiveToFile then a
    // readLine on the bytes that follow the end of the data.
    static constexpr char kFound[] = ".\r\nQU\0\x02\x12\0\0DAT\n.\r\x1aQUIT\r\nA\r\n.\r\nQUIT\r\n";
    struct Case {
        std::string_view stream;
        std::size_t limit;
        std::size_t growthStep;
        bool accepted;
    };
    const std::string exact = ".\r\n" + std::string(16, 'x') + "\r\n";
    const std::string over = ".\r\n" + std::string(17, 'x') + "\r\n";
    const Case cases[] = {
        {std::string_view(kFound, sizeof kFound - 1), 1, 5, false},
        {exact, 16, 4096, true},
        {over, 16, 4096, false},
    };
    for (const auto& test : cases) {
        for (bool split : {false, true}) {
            SCOPED_TRACE(testing::Message() << "limit " << test.limit << (split ? ", line sent later" : ", one segment"));
            const ReadResult result = dataThenLine(test.stream, test.limit, test.growthStep, split);
            EXPECT_EQ(result.ok, test.accepted);
            if (test.accepted)
                EXPECT_EQ(result.line, std::string(test.limit, 'x'));
            else
                EXPECT_EQ(result.failure, ChannelFailure::LineTooLong);
        }
    }
}
