#include "store/provider_secret.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file.h"

namespace postbox {

namespace {

constexpr const char* kSealedPrefix = "sealed1:";

// Closes a descriptor on every way out.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

std::optional<std::vector<unsigned char>> readKey(const std::string& path, std::string& error)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) {
        error = "the key file " + path + " cannot be read: " + std::strerror(errno);
        return std::nullopt;
    }
    std::vector<unsigned char> key(crypto_secretbox_KEYBYTES + 1);
    const ssize_t n = ::read(fd.get(), key.data(), key.size());
    if (n != static_cast<ssize_t>(crypto_secretbox_KEYBYTES)) {
        error = "the key file " + path + " is not a key";
        return std::nullopt;
    }
    key.resize(crypto_secretbox_KEYBYTES);
    return key;
}

// Writes a new random key under a temporary name and links it into place, so
// that a key file is always whole; a key another program made first wins.
std::optional<std::vector<unsigned char>> makeKey(const std::string& path, std::string& error)
{
    std::vector<unsigned char> key(crypto_secretbox_KEYBYTES);
    randombytes_buf(key.data(), key.size());
    const std::string temporary = path + ".new";
    ::unlink(temporary.c_str());
    {
        Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (fd.get() < 0) {
            error = "the key file " + path + " cannot be made: " + std::strerror(errno);
            return std::nullopt;
        }
        ::fchmod(fd.get(), 0600);
        if (::write(fd.get(), key.data(), key.size()) != static_cast<ssize_t>(key.size()) || ::fsync(fd.get()) != 0) {
            error = "the key file " + path + " cannot be written: " + std::strerror(errno);
            ::unlink(temporary.c_str());
            return std::nullopt;
        }
    }
    const int linked = ::link(temporary.c_str(), path.c_str());
    const int linkError = errno;
    ::unlink(temporary.c_str());
    if (linked != 0 && linkError != EEXIST) {
        error = "the key file " + path + " cannot be made: " + std::strerror(linkError);
        return std::nullopt;
    }
    syncFolder(folderOf(path));
    return linked == 0 ? std::optional(key) : readKey(path, error);
}

}  // namespace

std::string secretKeyPath(const std::string& storePath)
{
    return storePath + ".key";
}

std::optional<std::string> sealSecret(const std::string& storePath, const std::string& secret, std::string& error)
{
    if (!sodiumReady()) {
        error = "no cryptography library";
        return std::nullopt;
    }
    const std::string path = secretKeyPath(storePath);
    struct stat info {};
    auto key = ::lstat(path.c_str(), &info) == 0 ? readKey(path, error) : makeKey(path, error);
    if (!key)
        return std::nullopt;
    std::vector<unsigned char> box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + secret.size());
    randombytes_buf(box.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(box.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), box.data(),
                          key->data());
    sodium_memzero(key->data(), key->size());
    std::string text(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(text.data(), text.size(), box.data(), box.size(), sodium_base64_VARIANT_ORIGINAL);
    text.resize(std::strlen(text.c_str()));
    return kSealedPrefix + text;
}

std::optional<std::string> openSecret(const std::string& storePath, const std::string& sealed, std::string& error)
{
    if (!sodiumReady()) {
        error = "no cryptography library";
        return std::nullopt;
    }
    const std::size_t prefix = std::strlen(kSealedPrefix);
    if (sealed.compare(0, prefix, kSealedPrefix) != 0) {
        error = "the stored password is not sealed";
        return std::nullopt;
    }
    std::vector<unsigned char> box(sealed.size());
    std::size_t length = 0;
    if (sodium_base642bin(box.data(), box.size(), sealed.data() + prefix, sealed.size() - prefix, nullptr, &length,
                          nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        error = "the stored password is damaged";
        return std::nullopt;
    }
    auto key = readKey(secretKeyPath(storePath), error);
    if (!key)
        return std::nullopt;
    std::string secret(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
    const int opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(secret.data()),
                                                  box.data() + crypto_secretbox_NONCEBYTES,
                                                  length - crypto_secretbox_NONCEBYTES, box.data(), key->data());
    sodium_memzero(key->data(), key->size());
    if (opened != 0) {
        error = "the stored password does not open with " + secretKeyPath(storePath);
        return std::nullopt;
    }
    return secret;
}

}  // namespace postbox
