// The client side of TLS against a real TLS server on 127.0.0.1: the server's
// certificate is taken when a CA file, the system's authorities or a pinned
// fingerprint vouch for it and the name matches, refused otherwise, and the
// handshake gives up on a silent server and on the interrupt.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/event.h"
#include "platform/socket.h"
#include "platform/tls.h"
#include "platform/tls_certificate.h"
#include "protocol/provider/client_connection.h"
#include "support/temp_folder.h"

using namespace postbox;
using namespace std::chrono_literals;
using postbox::testing::TempFolder;

namespace {

// A one-connection TLS server on an ephemeral port with a self-signed
// certificate for localhost and 127.0.0.1. With handshake, it answers
// "hello", echoes one line and records the SNI name the client sent;
// without, it accepts the connection and stays silent until it is closed.
class OneShotServer {
public:
    OneShotServer(const TempFolder& folder, bool handshake = true)
    {
        std::signal(SIGPIPE, SIG_IGN);
        std::string error;
        cert_ = folder.file("cert.pem");
        const std::string key = folder.file("key.pem");
        if (!makeSelfSignedCertificate(cert_, key, "localhost", error))
            throw std::runtime_error(error);
        context_ = TlsContext::load(cert_, key, error);
        int code = 0;
        auto listener = listenOn("127.0.0.1", 0, 4, code);
        if (!context_ || !listener)
            throw std::runtime_error("setup");
        port_ = localPort(*listener);
        listener_ = std::move(*listener);
        thread_ = std::thread([this, handshake] { serve(handshake); });
    }
    ~OneShotServer()
    {
        stop_.set();
        if (thread_.joinable())
            thread_.join();
    }

    std::uint16_t port() const { return port_; }
    const std::string& certFile() const { return cert_; }
    std::string fingerprint() const
    {
        std::string error;
        return certificateFingerprint(cert_, error);
    }
    // What the client named in its handshake, once the server is done.
    std::string sniName()
    {
        stop_.set();
        if (thread_.joinable())
            thread_.join();
        return sni_;
    }

private:
    void serve(bool handshake)
    {
        if (waitReadable(listener_.fd(), 10s, stop_.fd()) != WaitResult::Ready)
            return;
        Socket connection;
        int code = 0;
        if (acceptConnection(listener_, connection, code) != AcceptStatus::Accepted)
            return;
        if (!handshake) {
            waitReadable(stop_.fd(), 10s);
            return;
        }
        SSL* ssl = SSL_new(context_->get());
        SSL_set_fd(ssl, connection.fd());
        if (SSL_accept(ssl) == 1) {
            if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
                sni_ = name;
            SSL_write(ssl, "hello\r\n", 7);
            char line[256];
            const int n = SSL_read(ssl, line, sizeof line);
            if (n > 0)
                SSL_write(ssl, line, n);
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
    }

    std::shared_ptr<TlsContext> context_;
    std::string cert_;
    Socket listener_;
    std::uint16_t port_ = 0;
    ManualResetEvent stop_;
    std::thread thread_;
    std::string sni_;
};

// Connects, makes the handshake as serverName with check, and exchanges one
// line; the reason of the failure, or "" when all went well.
std::string talk(OneShotServer& server, const TlsPeerCheck& check, const std::string& serverName,
                 int interruptFd = -1, std::chrono::milliseconds timeout = 10s)
{
    std::string error;
    auto context = TlsContext::client(check, error);
    if (!context)
        return "context: " + error;
    auto connection = ClientConnection::open("127.0.0.1", server.port(), timeout, interruptFd, error);
    if (!connection)
        return "connect: " + error;
    // The name checked is the one given here, whatever address was dialled.
    auto transport = startClientTls(context, connection->transport().fd(), serverName, timeout, interruptFd, error);
    if (!transport)
        return error;
    LineChannel channel;
    channel.setTimeout(timeout);
    channel.attach(*transport);
    std::string line;
    if (!channel.readLine(line, "\r\n") || line != "hello")
        return "no greeting";
    if (!transport->send("ping\r\n", 6, false, -1, error))
        return "send: " + error;
    if (!channel.readLine(line, "\r\n") || line != "ping")
        return "no echo";
    return "";
}

TEST(TlsClient, TrustByCaFileFingerprintOrNeither)
{
    struct Case {
        const char* what;
        bool caFile;
        std::string fingerprint;  // "!" stands for the server's own
        std::string serverName;
        std::string failure;  // start of the reason; empty for success
    };
    const std::string other(64, 'A');
    const Case cases[] = {
        {"CA file, name in the certificate", true, "", "localhost", ""},
        {"CA file, address in the certificate", true, "", "127.0.0.1", ""},
        {"CA file, wrong name", true, "", "mail.example.org", "certificate verify failed: hostname mismatch"},
        {"CA file, wrong address", true, "", "127.0.0.2", "certificate verify failed: IP address mismatch"},
        {"system authorities do not know it", false, "", "localhost", "certificate verify failed"},
        {"pinned, any name", false, "!", "mail.example.org", ""},
        {"pinned, other certificate", false, other, "localhost", "certificate fingerprint does not match"},
        {"pin decides over the CA file", true, other, "localhost", "certificate fingerprint does not match"},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        OneShotServer server(folder);
        TlsPeerCheck check;
        if (c.caFile)
            check.caFile = server.certFile();
        check.fingerprintSha256 = c.fingerprint == "!" ? server.fingerprint() : c.fingerprint;
        const std::string reason = talk(server, check, c.serverName);
        if (c.failure.empty())
            EXPECT_EQ(reason, "") << c.what;
        else
            EXPECT_EQ(reason.rfind(c.failure, 0), 0u) << c.what << ": " << reason;
    }
}

TEST(TlsClient, SendsTheHostNameAsSniButNoAddress)
{
    {
        TempFolder folder;
        OneShotServer server(folder);
        ASSERT_EQ(talk(server, {server.certFile(), ""}, "localhost"), "");
        EXPECT_EQ(server.sniName(), "localhost");
    }
    {
        TempFolder folder;
        OneShotServer server(folder);
        ASSERT_EQ(talk(server, {server.certFile(), ""}, "127.0.0.1"), "");
        EXPECT_EQ(server.sniName(), "");
    }
}

TEST(TlsClient, ContextRefusesWhatItCannotUse)
{
    TempFolder folder;
    std::string error;
    EXPECT_FALSE(TlsContext::client({folder.file("missing.pem"), ""}, error));
    EXPECT_EQ(error.rfind("CA file " + folder.file("missing.pem") + ": ", 0), 0u) << error;
    for (const std::string& bad : std::vector<std::string>{"AB:CD", std::string(63, 'a'), std::string(64, 'g'), std::string(65, 'a'),
                                  ":" + std::string(64, 'a'), "A:BCD" + std::string(60, 'e')}) {
        error.clear();
        EXPECT_FALSE(TlsContext::client({"", bad}, error)) << bad;
        EXPECT_NE(error.find("is not a SHA-256 fingerprint"), std::string::npos) << error;
    }
    std::string pairs;
    for (int i = 0; i < 32; ++i)
        pairs += (i ? ":" : "") + std::string(i % 2 ? "aB" : "09");
    auto parsed = parseSha256Fingerprint(pairs);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->size(), 32u);
    EXPECT_EQ((*parsed)[0], 0x09);
    EXPECT_EQ((*parsed)[1], 0xab);
    EXPECT_TRUE(parseSha256Fingerprint(std::string(64, 'F')));
}

TEST(TlsClient, SilentServerTimesOutAndTheInterruptEndsTheWait)
{
    {
        TempFolder folder;
        OneShotServer server(folder, false);
        EXPECT_EQ(talk(server, {server.certFile(), ""}, "localhost", -1, 200ms), "timed out");
    }
    {
        TempFolder folder;
        OneShotServer server(folder, false);
        ManualResetEvent stop;
        std::thread stopper([&] {
            // The interrupt comes while the handshake waits for the server.
            std::this_thread::sleep_for(50ms);
            stop.set();
        });
        EXPECT_EQ(talk(server, {server.certFile(), ""}, "localhost", stop.fd(), 60s), "service closing");
        stopper.join();
    }
}

TEST(ClientConnection, LinesThroughStartTlsAndConnectFailures)
{
    TempFolder folder;
    OneShotServer server(folder);
    std::string error;
    auto context = TlsContext::client({"", server.fingerprint()}, error);
    ASSERT_TRUE(context) << error;
    auto connection = ClientConnection::open("127.0.0.1", server.port(), 10s, -1, error);
    ASSERT_TRUE(connection) << error;
    EXPECT_FALSE(connection->encrypted());
    ASSERT_TRUE(connection->startTls(context, error)) << error;
    EXPECT_TRUE(connection->encrypted());
    std::string line;
    ASSERT_TRUE(connection->readLine(line, error)) << error;
    EXPECT_EQ(line, "hello");
    ASSERT_TRUE(connection->sendLine("a line", error)) << error;
    ASSERT_TRUE(connection->readLine(line, error)) << error;
    EXPECT_EQ(line, "a line");
    EXPECT_FALSE(connection->readLine(line, error));  // the server closed
    EXPECT_FALSE(connection->startTls(context, error));

    // A port nobody listens on: one we had and gave back.
    int code = 0;
    std::uint16_t freePort = 0;
    {
        auto listener = listenOn("127.0.0.1", 0, 1, code);
        ASSERT_TRUE(listener);
        freePort = localPort(*listener);
    }
    EXPECT_FALSE(ClientConnection::open("127.0.0.1", freePort, 10s, -1, error));
    EXPECT_EQ(error, "connection refused");
}

}  // namespace
