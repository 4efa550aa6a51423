#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

namespace postbox {

namespace {

// The socket under a session is read and written here, never blocking and
// never raising SIGPIPE; errno tells the session why a call stopped.
int socketOf(BIO* bio)
{
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bioWrite(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(socketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int bioRead(BIO* bio, char* data, int size)
{
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::recv(socketOf(bio), data, static_cast<std::size_t>(size), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bioControl(BIO*, int command, long, void*)
{
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio)
{
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketMethod()
{
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "postbox socket");
        BIO_meth_set_write(m, bioWrite);
        BIO_meth_set_read(m, bioRead);
        BIO_meth_set_ctrl(m, bioControl);
        BIO_meth_set_create(m, bioCreate);
        return m;
    }();
    return method;
}

std::chrono::milliseconds leftUntil(std::chrono::steady_clock::time_point deadline)
{
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

}  // namespace

std::string tlsErrorText(const std::string& fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    if (const char* reason = ERR_reason_error_string(code))
        return reason;
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::shared_ptr<TlsContext> TlsContext::load(const std::string& certFile, const std::string& keyFile,
                                             std::string& error)
{
    ERR_clear_error();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr) {
        error = tlsErrorText("no TLS context");
        return nullptr;
    }
    std::shared_ptr<TlsContext> context(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1) {
        error = "certificate " + certFile + ": " + tlsErrorText("cannot be read");
        return nullptr;
    }
    if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        error = "key " + keyFile + ": " + tlsErrorText("cannot be read");
        return nullptr;
    }
    if (SSL_CTX_check_private_key(ctx) != 1) {
        error = "key " + keyFile + " does not belong to certificate " + certFile;
        ERR_clear_error();
        return nullptr;
    }
    return context;
}

TlsContext::~TlsContext()
{
    SSL_CTX_free(ctx_);
}

TlsSession::TlsSession(std::shared_ptr<TlsContext> context, int fd) : context_(std::move(context)), fd_(fd)
{
    ssl_ = SSL_new(context_->get());
    if (ssl_ == nullptr)
        return;
    BIO* bio = BIO_new(socketMethod());
    if (bio == nullptr) {
        SSL_free(ssl_);
        ssl_ = nullptr;
        return;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    SSL_set_bio(ssl_, bio, bio);
}

TlsSession::~TlsSession()
{
    if (ssl_ == nullptr)
        return;
    if (established_)
        SSL_shutdown(ssl_);  // one try: the alert goes out if the socket takes it
    ERR_clear_error();
    SSL_free(ssl_);
}

TlsStatus TlsSession::waitFor(int sslError, std::chrono::steady_clock::time_point deadline, bool unbounded,
                              int interruptFd, std::string& error)
{
    const auto budget = unbounded ? std::chrono::milliseconds(-1) : leftUntil(deadline);
    WaitResult waited;
    if (sslError == SSL_ERROR_WANT_READ)
        waited = waitReadable(fd_, budget, interruptFd);
    else if (sslError == SSL_ERROR_WANT_WRITE)
        waited = waitWritable(fd_, budget, interruptFd);
    else if (sslError == SSL_ERROR_ZERO_RETURN)
        return TlsStatus::Closed;
    else if (sslError == SSL_ERROR_SYSCALL) {
        const int saved = errno;
        const std::string queued = tlsErrorText("");
        if (!queued.empty()) {
            error = queued;
            return TlsStatus::Failed;
        }
        if (saved == 0 || saved == ECONNRESET || saved == EPIPE)
            return TlsStatus::Closed;
        error = "Socket Error :" + std::to_string(saved);
        return TlsStatus::Failed;
    } else {
        error = tlsErrorText("TLS error " + std::to_string(sslError));
        return TlsStatus::Failed;
    }
    switch (waited) {
    case WaitResult::Ready:
        return TlsStatus::Data;
    case WaitResult::TimedOut:
        return TlsStatus::TimedOut;
    case WaitResult::Interrupted:
        return TlsStatus::Interrupted;
    }
    return TlsStatus::Failed;
}

bool TlsSession::accept(std::chrono::milliseconds timeout, int interruptFd, std::string& reason)
{
    if (ssl_ == nullptr) {
        reason = tlsErrorText("no TLS session");
        return false;
    }
    const bool unbounded = timeout.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + (unbounded ? std::chrono::milliseconds(0) : timeout);
    ERR_clear_error();
    for (;;) {
        errno = 0;
        const int rc = SSL_accept(ssl_);
        if (rc == 1) {
            established_ = true;
            return true;
        }
        std::string error;
        switch (waitFor(SSL_get_error(ssl_, rc), deadline, unbounded, interruptFd, error)) {
        case TlsStatus::Data:
            continue;
        case TlsStatus::Closed:
            reason = "connection closed";
            return false;
        case TlsStatus::TimedOut:
            reason = "timed out";
            return false;
        case TlsStatus::Interrupted:
            reason = "service closing";
            return false;
        case TlsStatus::Failed:
            reason = error;
            return false;
        }
    }
}

TlsStatus TlsSession::receive(char* data, std::size_t size, std::chrono::milliseconds timeout, int interruptFd,
                              std::size_t& received, std::string& error)
{
    received = 0;
    const bool unbounded = timeout.count() < 0;
    const auto deadline = std::chrono::steady_clock::now() + (unbounded ? std::chrono::milliseconds(0) : timeout);
    ERR_clear_error();
    for (;;) {
        errno = 0;
        const int rc = SSL_read_ex(ssl_, data, size, &received);
        if (rc == 1)
            return TlsStatus::Data;
        const TlsStatus status = waitFor(SSL_get_error(ssl_, rc), deadline, unbounded, interruptFd, error);
        if (status != TlsStatus::Data)
            return status;
    }
}

TlsStatus TlsSession::send(const char* data, std::size_t size, std::chrono::milliseconds timeout, int interruptFd,
                           std::string& error)
{
    const bool unbounded = timeout.count() <= 0;
    ERR_clear_error();
    while (size > 0) {
        // Each wait for the socket gets the whole limit, as a blocking send would.
        const auto deadline = std::chrono::steady_clock::now() + (unbounded ? std::chrono::milliseconds(0) : timeout);
        std::size_t written = 0;
        errno = 0;
        const int rc = SSL_write_ex(ssl_, data, size, &written);
        if (rc == 1) {
            data += written;
            size -= written;
            continue;
        }
        const TlsStatus status = waitFor(SSL_get_error(ssl_, rc), deadline, unbounded, interruptFd, error);
        if (status != TlsStatus::Data)
            return status;
    }
    return TlsStatus::Data;
}

}  // namespace postbox
