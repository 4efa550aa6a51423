#pragma once
// TLS over a connected stream socket with OpenSSL: a server context (certificate,
// key, TLS 1.2 and 1.3 only, the library's default ciphers) and one session per
// connection. The session reads and writes the socket itself, without blocking
// and without SIGPIPE, so that every wait can also watch a stop descriptor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace postbox {

class TlsContext {
public:
    // The server side for the certificate chain and key in PEM files; none,
    // with error saying why, when they cannot be loaded or do not match.
    static std::shared_ptr<TlsContext> load(const std::string& certFile, const std::string& keyFile,
                                            std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return ctx_; }

private:
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
};

enum class TlsStatus { Data, Closed, TimedOut, Interrupted, Failed };

class TlsSession {
public:
    // A session on fd, which stays the caller's; the context stays alive with it.
    TlsSession(std::shared_ptr<TlsContext> context, int fd);
    // Sends the closing alert when the handshake was made; never waits for it.
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    // The server side of the handshake, within timeout (negative: no limit).
    // On failure, reason says why in a few words.
    bool accept(std::chrono::milliseconds timeout, int interruptFd, std::string& reason);

    // Waits at most timeout for decrypted bytes and takes up to size of them.
    TlsStatus receive(char* data, std::size_t size, std::chrono::milliseconds timeout, int interruptFd,
                      std::size_t& received, std::string& error);
    // Sends every byte; each wait for the socket lasts at most timeout.
    TlsStatus send(const char* data, std::size_t size, std::chrono::milliseconds timeout, int interruptFd,
                   std::string& error);

private:
    // Waits for what the last call asked for; Data when it may be tried again.
    TlsStatus waitFor(int sslError, std::chrono::steady_clock::time_point deadline, bool unbounded,
                      int interruptFd, std::string& error);

    std::shared_ptr<TlsContext> context_;
    int fd_;
    SSL* ssl_ = nullptr;
    bool established_ = false;
};

// The text of OpenSSL's oldest queued error (and clears the queue); fallback
// when there is none.
std::string tlsErrorText(const std::string& fallback);

}  // namespace postbox
