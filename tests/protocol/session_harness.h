#pragma once
// A real gateway for session tests: a store in a temporary folder loaded into a
// ServerContext as the service loads it (postboxes "anyone", the default, and
// "sales", both without password), a self-signed certificate when TLS is
// wanted, and client dialogues over a connected socket pair whose server end
// runs a real SMTP, POP3 or IMAP session on a thread. Every read of the client has
// a time limit, so no test can hang on a reply that never comes.

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/server_context.h"
#include "platform/config_store.h"
#include "platform/tls.h"
#include "platform/tls_certificate.h"
#include "protocol/connection.h"
#include "protocol/imap/imap.h"
#include "protocol/pop3/pop3.h"
#include "protocol/smtp/smtp.h"
#include "store/settings.h"
#include "support/temp_folder.h"

namespace postbox::testing {

struct IgnoreNotifications : NotificationConsumer {
    void onLog(const std::string&) override {}
    void onMailAdded(Postbox&, const std::string&) override {}
    void onPostboxChanged(Postbox&) override {}
    bool readsPostboxes() const override { return false; }
};

class SessionGateway {
public:
    explicit SessionGateway(bool withTls, ServiceOptions options = quickOptions())
    {
        std::signal(SIGPIPE, SIG_IGN);
        if (withTls) {
            certFile_ = folder_.file("cert.pem");
            std::string error;
            if (!makeSelfSignedCertificate(certFile_, folder_.file("key.pem"), "localhost", error))
                throw std::runtime_error(error);
            tls_ = TlsContext::load(certFile_, folder_.file("key.pem"), error);
            if (!tls_)
                throw std::runtime_error(error);
        }
        options_ = options;
        load();
    }

    // A new context on the same store and index files, as after a restart.
    void restart()
    {
        context_.reset();
        load();
    }

    ServerContext& context() { return *context_; }
    const std::string& folder() const { return folder_.path(); }
    const std::shared_ptr<TlsContext>& tls() const { return tls_; }
    const std::string& certFile() const { return certFile_; }

    static ServiceOptions quickOptions()
    {
        ServiceOptions options;
        options.minFreeSpace = 0;
        options.pop3LoginFailureDelay = std::chrono::milliseconds(0);
        options.smtpCommandTimeout = std::chrono::seconds(20);
        options.smtpDataTimeout = std::chrono::seconds(20);
        options.pop3Timeout = std::chrono::seconds(20);
        return options;
    }

private:
    void load()
    {
        context_ = std::make_unique<ServerContext>(options_);
        store_ = ConfigStore::open(folder_.file("store.sqlite"));
        if (!store_ || !loadStore(*store_, context_->settings(), context_->directory(), StoreDefaults{}))
            throw std::runtime_error("store");
        context_->settings().mailboxPath = folder_.path();
        // "sales" lives in memory only; its index file stays from one load to the next.
        auto sales = context_->directory().createPostbox("sales", "", "", "", folder_.file("sales.box"));
        if (!sales)
            throw std::runtime_error("sales");
        sales->loadIndex();
    }

    TempFolder folder_;
    ServiceOptions options_;
    std::string certFile_;
    std::shared_ptr<TlsContext> tls_;
    std::shared_ptr<ConfigStore> store_;
    std::unique_ptr<ServerContext> context_;
};

// One client connection to a session running on its own thread.
class Dialogue {
public:
    enum class Protocol { Smtp, Pop3, Imap };

    // socketType SOCK_SEQPACKET keeps the bounds of the session's sends: each
    // readSend() then returns what one send of the session carried.
    Dialogue(SessionGateway& gateway, Protocol protocol, bool implicitTls = false, int socketType = SOCK_STREAM)
    {
        int fds[2];
        if (::socketpair(AF_UNIX, socketType | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        server_ = fds[0];
        client_ = fds[1];
        SessionTls tls{gateway.tls(), implicitTls};
        ServerContext& context = gateway.context();
        session_ = std::thread([this, protocol, tls, &context] {
            if (protocol == Protocol::Smtp)
                serveSmtpConnection(server_, context, tls);
            else if (protocol == Protocol::Imap)
                serveImapConnection(server_, context, tls);
            else
                servePop3Connection(server_, context, tls);
            ::shutdown(server_, SHUT_RDWR);
        });
        if (implicitTls)
            handshake();
    }
    ~Dialogue()
    {
        ::shutdown(client_, SHUT_RDWR);
        session_.join();
        if (ssl_)
            SSL_free(ssl_);
        if (clientContext_)
            SSL_CTX_free(clientContext_);
        ::close(server_);
        ::close(client_);
    }
    Dialogue(const Dialogue&) = delete;
    Dialogue& operator=(const Dialogue&) = delete;

    void send(const std::string& bytes)
    {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const int n = ssl_ ? SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done))
                               : static_cast<int>(::send(client_, bytes.data() + done, bytes.size() - done,
                                                         MSG_NOSIGNAL));
            if (n <= 0)
                return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Sends, then waits until the session has taken every byte off the socket.
    void sendAndWaitTaken(const std::string& bytes)
    {
        send(bytes);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        int pending = 0;
        while (std::chrono::steady_clock::now() < deadline && ::ioctl(server_, FIONREAD, &pending) == 0 &&
               pending > 0)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
    }

    // Everything received until the text ends with end (or the session closed,
    // or ten seconds passed).
    std::string readUntil(const std::string& end)
    {
        while (!(buffer_.size() >= end.size() && buffer_.compare(buffer_.size() - end.size(), end.size(), end) == 0)) {
            if (!receiveSome())
                break;
        }
        std::string out;
        out.swap(buffer_);
        return out;
    }
    // Everything until the session closes the connection.
    std::string readAll()
    {
        while (receiveSome()) {
        }
        std::string out;
        out.swap(buffer_);
        return out;
    }

    // What one send of the session carried (SOCK_SEQPACKET only); empty once
    // the session has closed, or after ten seconds.
    std::string readSend()
    {
        pollfd p{client_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return {};
        char data[65536];
        const ssize_t n = ::recv(client_, data, sizeof data, 0);
        return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
    }

    // The client side of a TLS handshake over the connection.
    void handshake()
    {
        clientContext_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(clientContext_);
        SSL_set_fd(ssl_, client_);
        timeval tv{10, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        ASSERT_EQ(SSL_connect(ssl_), 1) << "TLS handshake";
    }
    bool encrypted() const { return ssl_ != nullptr; }

private:
    bool receiveSome()
    {
        char data[65536];
        int n;
        if (ssl_) {
            n = SSL_read(ssl_, data, sizeof data);
        } else {
            pollfd p{client_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return false;
            n = static_cast<int>(::recv(client_, data, sizeof data, 0));
        }
        if (n <= 0)
            return false;
        buffer_.append(data, static_cast<std::size_t>(n));
        return true;
    }

    int server_ = -1;
    int client_ = -1;
    std::thread session_;
    std::string buffer_;
    SSL_CTX* clientContext_ = nullptr;
    SSL* ssl_ = nullptr;
};

}  // namespace postbox::testing
