// The line channel over a TLS session: lines, their limit and mail data come
// out the same whether the peer's bytes arrive in one TLS record or in one
// record per byte, and replies go back through the session.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/server_context.h"
#include "platform/file.h"
#include "platform/tls.h"
#include "platform/tls_certificate.h"
#include "protocol/line_channel.h"
#include "protocol/transport.h"
#include "support/temp_folder.h"

using namespace postbox;
using namespace std::chrono_literals;
using postbox::testing::TempFolder;

namespace {

// A socket pair whose one end is a server TLS session (read by a line
// channel) and whose other end a client thread writes through OpenSSL, each
// piece as one TLS record.
class TlsPair {
public:
    // waitForReply: the client reads one reply before it closes; otherwise it
    // closes right after its pieces.
    TlsPair(const TempFolder& folder, std::vector<std::string> pieces, bool waitForReply = true)
    {
        std::signal(SIGPIPE, SIG_IGN);
        std::string error;
        const std::string cert = folder.file("cert.pem"), key = folder.file("key.pem");
        if (!makeSelfSignedCertificate(cert, key, "localhost", error))
            throw std::runtime_error(error);
        context_ = TlsContext::load(cert, key, error);
        int fds[2];
        if (!context_ || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("setup");
        server_ = fds[0];
        client_ = fds[1];
        writer_ = std::thread([this, waitForReply, pieces = std::move(pieces)] {
            SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
            SSL* ssl = SSL_new(ctx);
            SSL_set_fd(ssl, client_);
            if (SSL_connect(ssl) == 1) {
                for (const auto& piece : pieces)
                    if (SSL_write(ssl, piece.data(), static_cast<int>(piece.size())) <= 0)
                        break;
                char reply[256];
                const int n = waitForReply ? SSL_read(ssl, reply, sizeof reply) : 0;
                if (n > 0)
                    reply_.assign(reply, static_cast<std::size_t>(n));
                SSL_shutdown(ssl);
            }
            SSL_free(ssl);
            SSL_CTX_free(ctx);
            ::shutdown(client_, SHUT_WR);
        });
        std::string reason;
        transport_ = startTls(context_, server_, 10s, -1, reason);
        if (!transport_)
            throw std::runtime_error("handshake: " + reason);
    }
    ~TlsPair()
    {
        ::shutdown(server_, SHUT_RDWR);
        if (writer_.joinable())
            writer_.join();
        transport_.reset();
        ::close(server_);
        ::close(client_);
    }

    Transport& transport() { return *transport_; }
    // What the client read back (after the server's side has ended).
    std::string reply()
    {
        transport_.reset();  // the closing alert
        ::shutdown(server_, SHUT_RDWR);
        if (writer_.joinable())
            writer_.join();
        return reply_;
    }

private:
    std::shared_ptr<TlsContext> context_;
    int server_ = -1;
    int client_ = -1;
    std::thread writer_;
    std::unique_ptr<Transport> transport_;
    std::string reply_;
};

std::vector<std::string> bytewise(const std::string& text)
{
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.emplace_back(1, c);
    return pieces;
}

std::string readWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(TlsChannel, LinesDataAndLimitsInOneRecordOrOnePerByte)
{
    const std::string input = "HELO a\r\nDATA\r\nline one\r\n..dotted\r\n.\r\nQUIT\r\n" + std::string(3000, 'x') + "\r\n";
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split ? "a record per byte" : "one record");
        TempFolder folder;
        TlsPair pair(folder, split ? bytewise(input) : std::vector<std::string>{input});
        LineChannel channel(16);  // a small block: it grows while records come in
        ASSERT_TRUE(channel.attach(pair.transport()));
        channel.setTimeout(10s);
        channel.setLineLimit(2048);
        std::string line;
        ASSERT_TRUE(channel.readLine(line, "\r\n"));
        EXPECT_EQ(line, "HELO a");
        ASSERT_TRUE(channel.readLine(line, "\r\n"));
        EXPECT_EQ(line, "DATA");
        {
            FileErrorKind error = FileErrorKind::None;
            auto file = File::open(folder.file("mail"), FileAccess::Write, FileShare::None, error);
            ASSERT_TRUE(file.has_value());
            ASSERT_TRUE(channel.receiveToFile(*file, "\r\n.\r\n"));
        }
        EXPECT_EQ(readWhole(folder.file("mail")), "line one\r\n..dotted");
        ASSERT_TRUE(channel.readLine(line, "\r\n"));
        EXPECT_EQ(line, "QUIT");
        EXPECT_FALSE(channel.readLine(line, "\r\n"));
        EXPECT_EQ(channel.lastFailure(), ChannelFailure::LineTooLong);

        ServerContext context;
        EXPECT_TRUE(sendReply(pair.transport(), "500 Line too long\r\n", context));
        EXPECT_EQ(pair.reply(), "500 Line too long\r\n");
    }
}

TEST(TlsChannel, APeerThatGoesAwayIsClosedAndASilentOneTimesOut)
{
    struct Case {
        bool waitForReply;
        ChannelFailure failure;
    };
    for (const Case c : {Case{false, ChannelFailure::Closed}, Case{true, ChannelFailure::TimedOut}}) {
        TempFolder folder;
        TlsPair pair(folder, {"partial line"}, c.waitForReply);
        LineChannel channel;
        ASSERT_TRUE(channel.attach(pair.transport()));
        channel.setTimeout(c.waitForReply ? 200ms : 10s);
        std::string line;
        EXPECT_FALSE(channel.readLine(line, "\r\n"));
        EXPECT_EQ(channel.lastFailure(), c.failure);
    }
}

}  // namespace
