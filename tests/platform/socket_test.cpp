// The socket layer's parts that sessions rely on to end well: who the peer
// is, sends that give up when told to, and a last reply that reaches a peer
// which is still sending.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/event.h"
#include "platform/socket.h"

using namespace postbox;
using namespace std::chrono_literals;

namespace {

// A connected TCP pair on 127.0.0.1.
struct TcpPair {
    Socket server;
    Socket client;
    TcpPair()
    {
        int error = 0;
        auto listener = listenOn("127.0.0.1", 0, 8, error);
        EXPECT_TRUE(listener.has_value());
        auto connected = connectTo("127.0.0.1", localPort(*listener), 5s, error);
        EXPECT_TRUE(connected.has_value());
        client = std::move(*connected);
        EXPECT_EQ(waitReadable(listener->fd(), 5s), WaitResult::Ready);
        EXPECT_EQ(acceptConnection(*listener, server, error), AcceptStatus::Accepted);
    }
};

}  // namespace

TEST(Socket, PeerAddressesOfThisMachineAreLocal)
{
    struct Case {
        const char* address;
        const char* text;
        bool local;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", true},         {"127.200.3.4", "127.200.3.4", true},
        {"10.0.0.1", "10.0.0.1", false},          {"192.0.2.2", "192.0.2.2", false},
        {"::1", "::1", true},                      {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::ffff:10.1.2.3", "10.1.2.3", false},    {"fe80::1", "fe80::1", false},
        {"2001:db8::5", "2001:db8::5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        sockaddr_storage ss{};
        socklen_t length = 0;
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
        if (::inet_pton(AF_INET, c.address, &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            length = sizeof *v4;
        } else {
            ASSERT_EQ(::inet_pton(AF_INET6, c.address, &v6->sin6_addr), 1);
            v6->sin6_family = AF_INET6;
            length = sizeof *v6;
        }
        const PeerAddress peer = describeAddress(reinterpret_cast<sockaddr*>(&ss), length);
        EXPECT_EQ(peer.text, c.text);
        EXPECT_EQ(peer.local, c.local);
    }
    sockaddr_un unix{};
    unix.sun_family = AF_UNIX;
    EXPECT_TRUE(describeAddress(reinterpret_cast<sockaddr*>(&unix), sizeof unix).local);

    TcpPair pair;
    EXPECT_EQ(peerAddress(pair.server.fd()).text, "127.0.0.1");
    EXPECT_TRUE(peerAddress(pair.server.fd()).local);
}

TEST(Socket, ASendToAPeerThatDoesNotReadEndsOnItsTimeLimitOrTheInterrupt)
{
    const std::string lots(16 << 20, 'x');  // more than both socket buffers hold
    {
        TcpPair pair;
        setSendTimeout(pair.server.fd(), 200ms);
        int error = 0;
        EXPECT_FALSE(sendAll(pair.server.fd(), lots.data(), lots.size(), error));
        EXPECT_EQ(error, EAGAIN);
    }
    {
        TcpPair pair;
        ManualResetEvent stop;
        std::thread stopper([&] {
            std::this_thread::sleep_for(100ms);
            stop.set();
        });
        int error = 0;
        EXPECT_FALSE(sendAll(pair.server.fd(), lots.data(), lots.size(), error, false, stop.fd()));
        EXPECT_EQ(error, ECANCELED);
        stopper.join();
    }
}

TEST(Socket, TheLastReplyReachesAPeerThatIsStillSending)
{
    // Closing with unread bytes would reset the connection, and a peer still
    // sending then fails before it reads the reply: the sending side is shut
    // and the rest drained first, so the peer finishes its send and reads.
    TcpPair pair;
    const std::string junk(8 << 20, 'j');
    bool sent = false;
    std::thread sender([&] {
        int error = 0;
        sent = sendAll(pair.client.fd(), junk.data(), junk.size(), error);
        ::shutdown(pair.client.fd(), SHUT_WR);
    });
    char some[100];
    ASSERT_GT(::recv(pair.server.fd(), some, sizeof some, 0), 0);
    const std::string reply = "500 Line too long\r\n";
    int error = 0;
    ASSERT_TRUE(sendAll(pair.server.fd(), reply.data(), reply.size(), error));
    shutdownAndDrain(pair.server.fd(), 2s);
    pair.server.close();
    sender.join();
    EXPECT_TRUE(sent) << "the peer's send was cut off by a reset";

    std::string got;
    char buffer[256];
    ssize_t n;
    while ((n = ::recv(pair.client.fd(), buffer, sizeof buffer, 0)) > 0)
        got.append(buffer, static_cast<std::size_t>(n));
    EXPECT_EQ(got, reply);
    EXPECT_EQ(n, 0) << "the connection was reset";
}
