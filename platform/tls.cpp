/*
 * Runs TLS over a connected socket through a custom OpenSSL BIO whose reads and writes never
 * block. When an operation cannot go on, waitFor turns OpenSSL's want-read or want-write answer
 * into a wait on the socket and the interrupt descriptor, and the caller's loop then repeats the
 * same call. A context holds the settings and the optional pin; sessions share it and keep it
 * alive. The handshake, by accept or connect, comes before receive and send. OpenSSL's error queue
 * belongs to the thread, not to a session, so it is emptied before each operation to keep old
 * errors out of new results.
 */
#include "platform/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>

namespace postbox {

namespace {

// The socket under a session is read and written here, never blocking and
// never raising SIGPIPE; errno tells the session why a call stopped.
int socketOf(BIO* bio)
{
    // The descriptor itself is stored in the BIO's data pointer, so there is nothing to allocate
    // or free for it.
    return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
}

int bioWrite(BIO* bio, const char* data, int size)
{
    // A retry flag left from an earlier call would make a real error look like a mere wait.
    BIO_clear_retry_flags(bio);
    ssize_t n;
    do {
        n = ::send(socketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    // With the flag set, OpenSSL reports want-write, which waitFor can wait on; without it the
    // failure counts as a socket error.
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
    // End of stream (n is 0) sets no retry flag, so it is not mistaken for a socket that has no
    // data yet.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

long bioControl(BIO*, int command, long, void*)
{
    // OpenSSL flushes during the handshake and cannot go on unless that succeeds. Nothing is
    // buffered here, so there is nothing to do.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bioCreate(BIO* bio)
{
    // OpenSSL refuses to read or write through a BIO that is not marked initialised. The
    // descriptor is filled in later by the TlsSession constructor.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socketMethod()
{
    // Built once, on first use, and shared by the sessions for the life of the process; the
    // language makes this initialisation thread-safe.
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
    // Rounded up, so 0.4 ms left waits 1 ms rather than 0, which would time out early. A deadline
    // passed by 5 ms gives 0, not -5, because a negative wait means no limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? std::chrono::milliseconds(0) : left;
}

bool isIpAddress(const std::string& name)
{
    // Sized for IPv6, the larger of the two forms; the parsed bytes are not used.
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, name.c_str(), address) == 1 || ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    // The cast matters because tolower is undefined for negative char values.
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower >= 'a' && lower <= 'f')
        return lower - 'a' + 10;
    return -1;
}

}  // namespace

std::optional<std::vector<unsigned char>> parseSha256Fingerprint(const std::string& text)
{
    std::string digits;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ':') {
            // A colon only between two pairs.
            if (i == 0 || i + 1 == text.size() || digits.size() % 2 != 0 || text[i + 1] == ':')
                return std::nullopt;
            continue;
        }
        digits += text[i];
    }
    // This counts characters, whatever they are; the loop below rejects those that are not hex.
    // The even length makes i + 1 valid there.
    if (digits.size() != 64)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = hexValue(digits[i]), low = hexValue(digits[i + 1]);
        if (high < 0 || low < 0)
            return std::nullopt;
        // For example "A3" gives 10 * 16 + 3 = 163.
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return bytes;
}

std::string tlsErrorText(const std::string& fallback)
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return fallback;
    // Some codes have no reason text; they are written out in OpenSSL's general form instead, cut
    // to the buffer's size.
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
    // From here the object owns ctx, so the early returns below free it.
    std::shared_ptr<TlsContext> context(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    // The first mode lets a repeated write pass a different buffer address with the same contents;
    // the second frees a session's idle buffers.
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // No sessions are cached on the server, and the zero below stops TLS 1.3 tickets from being
    // sent.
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

std::shared_ptr<TlsContext> TlsContext::client(const TlsPeerCheck& check, std::string& error)
{
    ERR_clear_error();
    std::vector<unsigned char> pin;
    // Parsed before a context exists, so a malformed pin fails here instead of falling back to the
    // certificate authorities.
    if (!check.fingerprintSha256.empty()) {
        auto parsed = parseSha256Fingerprint(check.fingerprintSha256);
        if (!parsed) {
            error = "fingerprint " + check.fingerprintSha256 + " is not a SHA-256 fingerprint";
            return nullptr;
        }
        pin = std::move(*parsed);
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr) {
        error = tlsErrorText("no TLS context");
        return nullptr;
    }
    std::shared_ptr<TlsContext> context(new TlsContext(ctx));
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (!pin.empty()) {
        // The pin is compared once the handshake is made, before any byte is sent.
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // Returning here means caFile is neither opened nor checked when a pin is given.
        context->pinned_ = std::move(pin);
        return context;
    }
    // A chain or name that does not verify now makes SSL_connect itself fail; connect sets the
    // expected name for each session.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!check.caFile.empty()) {
        if (SSL_CTX_load_verify_locations(ctx, check.caFile.c_str(), nullptr) != 1) {
            error = "CA file " + check.caFile + ": " + tlsErrorText("cannot be read");
            return nullptr;
        }
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        error = "system certificate authorities: " + tlsErrorText("cannot be read");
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
    // When this or the BIO fails, ssl_ stays null. The constructor reports nothing; accept and
    // connect then fail with a reason.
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
    // One BIO serves both directions, and the session takes over the single reference, so SSL_free
    // releases it. The descriptor stays open.
    SSL_set_bio(ssl_, bio, bio);
}

TlsSession::~TlsSession()
{
    if (ssl_ == nullptr)
        return;
    // Without a completed handshake there is no session to close, and SSL_shutdown would only
    // queue an error.
    if (established_)
        SSL_shutdown(ssl_);  // one try: the alert goes out if the socket takes it
    // A failed alert may leave errors queued, which another session on this thread could otherwise
    // report as its own.
    ERR_clear_error();
    SSL_free(ssl_);
}

TlsStatus TlsSession::waitFor(int sslError, std::chrono::steady_clock::time_point deadline, bool unbounded,
                              int interruptFd, std::string& error)
{
    // The budget is worked out anew for each wait, so repeated waits against one deadline share
    // its time.
    const auto budget = unbounded ? std::chrono::milliseconds(-1) : leftUntil(deadline);
    WaitResult waited;
    // The direction comes from OpenSSL, not from the caller's operation: a send may have to wait
    // for input, and a receive for room to write.
    if (sslError == SSL_ERROR_WANT_READ)
        waited = waitReadable(fd_, budget, interruptFd);
    else if (sslError == SSL_ERROR_WANT_WRITE)
        waited = waitWritable(fd_, budget, interruptFd);
    else if (sslError == SSL_ERROR_ZERO_RETURN)
        return TlsStatus::Closed;
    else if (sslError == SSL_ERROR_SYSCALL) {
        // Saved first, since reading the error queue may change errno.
        const int saved = errno;
        const std::string queued = tlsErrorText("");
        if (!queued.empty()) {
            error = queued;
            return TlsStatus::Failed;
        }
        // The callers set errno to 0 before each try, so 0 here means the stream ended without a
        // closing alert. That, a reset and a broken pipe count as the peer having gone.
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
        // No bytes are promised by this value; it tells the caller's loop to repeat its call.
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
    return handshake(SSL_accept, timeout, interruptFd, reason);
}

bool TlsSession::connect(const std::string& serverName, std::chrono::milliseconds timeout, int interruptFd,
                         std::string& reason)
{
    if (ssl_ == nullptr) {
        reason = tlsErrorText("no TLS session");
        return false;
    }
    // An address is matched against the certificate's IP entries and not sent as SNI, which
    // carries host names only.
    const bool address = isIpAddress(serverName);
    const bool pinned = !context_->pinned().empty();
    if (!pinned) {
        // Without a name, a valid certificate for some other host would pass. A pinned session
        // needs no name, so an empty one is accepted there.
        if (serverName.empty()) {
            reason = "no server name to check the certificate against";
            return false;
        }
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        // A pattern such as "w*.example.org" is refused, while "*.example.org" still matches one
        // label.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        const int named = address ? X509_VERIFY_PARAM_set1_ip_asc(param, serverName.c_str())
                                  : SSL_set1_host(ssl_, serverName.c_str());
        if (named != 1) {
            reason = "server name " + serverName + " cannot be checked";
            ERR_clear_error();
            return false;
        }
    }
    // This also applies to a pinned session, as the server may choose its certificate by this
    // name.
    if (!address && !serverName.empty() && SSL_set_tlsext_host_name(ssl_, serverName.c_str()) != 1) {
        reason = "server name " + serverName + " cannot be sent";
        ERR_clear_error();
        return false;
    }
    if (!handshake(SSL_connect, timeout, interruptFd, reason))
        return false;
    // An unpinned session was already verified during the handshake. When the pin does not match,
    // the result is false although established_ is set, so the caller must not go on to send.
    return !pinned || matchesPin(reason);
}

std::string TlsSession::verifyFailure()
{
    const long result = SSL_get_verify_result(ssl_);
    if (result == X509_V_OK)
        return {};
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(result);
}

bool TlsSession::matchesPin(std::string& reason)
{
    // The call returns a reference of its own, which the pointer releases on each return path.
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(ssl_), X509_free);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest covers the whole certificate, so a renewed one needs a new pin even if its key is
    // unchanged.
    if (!peer || X509_digest(peer.get(), EVP_sha256(), digest, &length) != 1) {
        reason = "no server certificate";
        ERR_clear_error();
        return false;
    }
    const auto& pin = context_->pinned();
    // The length is compared first so that equal reads only digest bytes that were filled in.
    if (length != pin.size() || !std::equal(pin.begin(), pin.end(), digest)) {
        reason = "certificate fingerprint does not match";
        return false;
    }
    return true;
}

// Calls step repeatedly; OpenSSL keeps the handshake's state in ssl_, so each call resumes where
// the last one stopped.
bool TlsSession::handshake(int (*step)(SSL*), std::chrono::milliseconds timeout, int interruptFd,
                           std::string& reason)
{
    if (ssl_ == nullptr) {
        reason = tlsErrorText("no TLS session");
        return false;
    }
    const bool unbounded = timeout.count() < 0;
    // One deadline covers the whole handshake: with 5000 ms, a first wait of 2000 ms leaves 3000
    // for the rest, so a slow peer cannot restart the limit. When unbounded, waitFor ignores this
    // value.
    const auto deadline = std::chrono::steady_clock::now() + (unbounded ? std::chrono::milliseconds(0) : timeout);
    ERR_clear_error();
    for (;;) {
        errno = 0;
        const int rc = step(ssl_);
        if (rc == 1) {
            // Tells the destructor that a closing alert is due.
            established_ = true;
            return true;
        }
        std::string error;
        switch (waitFor(SSL_get_error(ssl_, rc), deadline, unbounded, interruptFd, error)) {
        case TlsStatus::Data:
            // Continues the for loop, not the switch, and so runs step again.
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
        case TlsStatus::Failed: {
            // On the client side a refused certificate says more than OpenSSL's general handshake
            // error, so it takes precedence.
            const std::string refused = step == SSL_connect ? verifyFailure() : std::string();
            reason = refused.empty() ? error : refused;
            return false;
        }
        }
    }
}

TlsStatus TlsSession::receive(char* data, std::size_t size, std::chrono::milliseconds timeout, int interruptFd,
                              std::size_t& received, std::string& error)
{
    received = 0;
    const bool unbounded = timeout.count() < 0;
    // Set once, so records that carry no application data do not extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + (unbounded ? std::chrono::milliseconds(0) : timeout);
    ERR_clear_error();
    for (;;) {
        errno = 0;
        // Read before waiting: bytes OpenSSL already holds would not make the socket readable
        // again. A timeout of 0 therefore still returns what is at hand.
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
    // Zero means no limit here, as with sendTimeout, whereas receive takes zero as no waiting.
    const bool unbounded = timeout.count() <= 0;
    ERR_clear_error();
    while (size > 0) {
        // Each wait for the socket gets the whole limit, as a blocking send would.
        const auto deadline = std::chrono::steady_clock::now() + (unbounded ? std::chrono::milliseconds(0) : timeout);
        std::size_t written = 0;
        errno = 0;
        // After a wait OpenSSL expects the same data and size again, so both change only once a
        // write succeeds.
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
    // Reached when all bytes were handed to the socket, or at once when size was 0. On another
    // status part of the data may already have gone out, and the count is not reported.
    return TlsStatus::Data;
}

}  // namespace postbox
