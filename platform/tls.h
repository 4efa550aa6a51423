#pragma once
// TLS over a connected stream socket with OpenSSL: a server context (certificate,
// key, TLS 1.2 and 1.3 only, the library's default ciphers), a client context
// (the peer checked against certificate authorities and its host name, or
// against a pinned fingerprint), and one session per connection. The session reads and writes the socket itself, without blocking
// and without SIGPIPE, so that every wait can also watch a stop descriptor.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/socket.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace postbox {

// How a client trusts the server: by default the system's certificate
// authorities and the host name it connected to; caFile names other
// authorities (PEM) in their place; a pinned SHA-256 fingerprint of the
// server's own certificate decides alone (chain and name are not checked).
struct TlsPeerCheck {
    std::string caFile;
    std::string fingerprintSha256;  // hex, with or without colons, any case
};

class TlsContext {
public:
    // The server side for the certificate chain and key in PEM files; none,
    // with error saying why, when they cannot be loaded or do not match.
    static std::shared_ptr<TlsContext> load(const std::string& certFile, const std::string& keyFile,
                                            std::string& error);
    // The client side, TLS 1.2 and newer; none, with error saying why, when
    // the authorities cannot be loaded or the fingerprint is malformed.
    static std::shared_ptr<TlsContext> client(const TlsPeerCheck& check, std::string& error);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    SSL_CTX* get() const { return ctx_; }
    // The pinned fingerprint's 32 bytes; empty when the authorities decide.
    const std::vector<unsigned char>& pinned() const { return pinned_; }

private:
    explicit TlsContext(SSL_CTX* ctx) : ctx_(ctx) {}
    SSL_CTX* ctx_;
    std::vector<unsigned char> pinned_;
};

// The 32 bytes of a SHA-256 fingerprint written as 64 hex digits, in pairs
// separated by colons or not, in either case; none when it is not one.
std::optional<std::vector<unsigned char>> parseSha256Fingerprint(const std::string& text);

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
    // The client side of the handshake with the server named serverName (a
    // host name, sent as SNI, or an IP address), checked as the context says,
    // within timeout (negative: no limit). On failure, reason says why.
    bool connect(const std::string& serverName, std::chrono::milliseconds timeout, int interruptFd,
                 std::string& reason);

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
    // Runs SSL_accept or SSL_connect until it is done, fails or runs out of time.
    bool handshake(int (*step)(SSL*), std::chrono::milliseconds timeout, int interruptFd, std::string& reason);
    // Why the server's certificate was refused, when it was.
    std::string verifyFailure();
    // Whether the server's certificate is the pinned one.
    bool matchesPin(std::string& reason);

    std::shared_ptr<TlsContext> context_;
    int fd_;
    SSL* ssl_ = nullptr;
    bool established_ = false;
};

// The text of OpenSSL's oldest queued error (and clears the queue); fallback
// when there is none.
std::string tlsErrorText(const std::string& fallback);

}  // namespace postbox
