// The size and space limits of a collected message hold while its data
// arrive, whatever was announced for it: past --max-message-size the file is
// written no further, past twice the limit the server is cut off (an IMAP
// literal announced that long is not read at all), and once the disk is
// fuller than --min-free-space allows the file stops growing.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "protocol/provider/provider_channel.h"
#include "support/temp_folder.h"

namespace postbox {
namespace {

struct LimitCase {
    const char* name;
    bool dotted;                 // POP3 data up to "." rather than an IMAP literal
    std::uint64_t announced;     // the literal's length (IMAP)
    std::size_t sent;            // bytes the server sends
    std::uint64_t maxSize;
    bool room;                   // what the free-space check says
    ProviderChannel::Status status;
    bool tooLarge;
    bool noRoom;
    std::uint64_t mostTaken;     // at most this many bytes read
};

constexpr std::uint64_t kMiB = 1 << 20;

const LimitCase kCases[] = {
    {"literal_within_the_limit", false, 3 * kMiB, 3 * kMiB, 4 * kMiB, true, ProviderChannel::Status::Ok, false, false,
     3 * kMiB},
    {"literal_over_the_limit_is_read_and_dropped", false, 3 * kMiB, 3 * kMiB, 2 * kMiB, true,
     ProviderChannel::Status::Ok, true, false, 3 * kMiB},
    {"literal_announced_past_twice_the_limit_is_not_read", false, 5 * kMiB, 5 * kMiB, 2 * kMiB, true,
     ProviderChannel::Status::TooLarge, true, false, 0},
    {"endless_dotted_data_are_cut_off_at_twice_the_limit", true, 0, 12 * kMiB, 2 * kMiB, true,
     ProviderChannel::Status::TooLarge, true, false, 4 * kMiB + 64 * 1024},
    {"no_room_stops_the_file", false, 3 * kMiB, 3 * kMiB, 0, false, ProviderChannel::Status::Ok, false, true,
     3 * kMiB},
};

class ProviderLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(ProviderLimits, HoldWhileTheDataArrive)
{
    const LimitCase& c = GetParam();
    testing::TempFolder folder;
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::thread sender([&] {
        const std::string line(1022, 'x');
        std::size_t sent = 0;
        while (sent < c.sent) {
            const std::string piece = line + "\r\n";
            if (::send(fds[1], piece.data(), piece.size(), MSG_NOSIGNAL) <= 0)
                break;  // cut off
            sent += piece.size();
        }
        if (c.dotted)
            ::send(fds[1], ".\r\n", 3, MSG_NOSIGNAL);
        ::shutdown(fds[1], SHUT_WR);
    });
    ProviderChannel channel(std::make_unique<PlainTransport>(fds[0]), std::chrono::seconds(10), -1);
    FileErrorKind error{};
    const std::string path = folder.file("m.pof");
    auto file = File::open(path, FileAccess::Write, FileShare::None, error);
    ASSERT_TRUE(file.has_value());
    StoredFormWriter writer(&*file, c.dotted);
    writer.setLimits({c.maxSize, [&c] { return c.room; }});
    const auto status = c.dotted ? channel.readDotted(writer) : channel.readCount(c.announced, writer);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(writer.tooLarge(), c.tooLarge);
    EXPECT_EQ(writer.noRoom(), c.noRoom);
    EXPECT_LE(writer.taken(), c.mostTaken);
    writer.finish();
    file->close();
    // A refused message's file never grows past the limit or the first check of the room.
    if (c.tooLarge || c.noRoom) {
        EXPECT_LE(std::filesystem::file_size(path), std::max<std::uint64_t>(c.maxSize, 2 * kMiB));
    }
    ::shutdown(fds[0], SHUT_RDWR);
    sender.join();
    ::close(fds[0]);
    ::close(fds[1]);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProviderLimits, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace postbox
