/*
 * Makes a key and a self-signed certificate with OpenSSL and stores both as PEM, or reads a
 * certificate file back and prints its digest. Making them runs in a fixed order: a fresh key, a
 * certificate built around it and signed with it, both turned to text in memory, then the files
 * replaced. A failure before that last step leaves both files untouched. The public functions
 * report failure by false or an empty string, with the reason in the caller's error.
 */
#include "platform/tls_certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/file.h"
#include "platform/tls.h"

namespace postbox {

namespace {

struct FreeKey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeCertificate {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FreeBio {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FreeExtension {
    void operator()(X509_EXTENSION* ext) const { X509_EXTENSION_free(ext); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, FreeKey>;
using CertificatePtr = std::unique_ptr<X509, FreeCertificate>;
using BioPtr = std::unique_ptr<BIO, FreeBio>;

// Ten years of 365 days plus three leap days: 3653 days, or 315,619,200 seconds, which fits even a
// 32-bit long.
constexpr long kTenYears = 10L * 365 * 24 * 3600 + 3 * 24 * 3600;

std::string bioText(BIO* bio)
{
    // The pointer leads into the BIO's own buffer, so the text is copied out before the BIO is
    // freed.
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

bool addExtension(X509* cert, int nid, const std::string& value)
{
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Issuer and subject are the same certificate. The "hash" key identifier is worked out from
    // the subject's public key, so the key must be set before this is called.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    std::unique_ptr<X509_EXTENSION, FreeExtension> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    // X509_add_ext stores a copy, so ext still owns its object and frees it here; -1 appends.
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// A DNS name that the certificate may carry: letters, digits, '-' and '.'.
bool plainHostName(const std::string& name)
{
    if (name.empty() || name.size() > 253)
        return false;
    // Refusing ',' and ':' matters because selfSigned pastes the name into a comma-separated list
    // of typed entries. The cast is needed because isalnum is undefined for negative char values.
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.'))
            return false;
    return true;
}

// Borrows the key and returns null when a checked step fails.
CertificatePtr selfSigned(EVP_PKEY* key, const std::string& hostName)
{
    CertificatePtr cert(X509_new());
    if (!cert)
        return nullptr;
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return nullptr;
    serial[0] &= 0x7F;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    // Writes into the serial number the certificate already owns. BN_free accepts null, so it can
    // run before the result is tested.
    const bool serialSet = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(number);
    // X.509 counts versions from zero: 2 means version 3, the one that allows extensions.
    if (!serialSet || X509_set_version(cert.get(), 2) != 1)
        return nullptr;
    // Starts an hour in the past, so a client whose clock runs slightly slow does not find the
    // certificate not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), kTenYears);
    if (X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    const std::string name = plainHostName(hostName) ? hostName : "localhost";
    // Points into the certificate, so the entries are added in place. The issuer is copied from it
    // only after both are in.
    X509_NAME* subject = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Wendmoor Postbox"), -1, -1, 0) != 1 ||
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                   -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), subject) != 1)
        return nullptr;
    std::string altNames = "DNS:" + name;
    if (name != "localhost")
        altNames += ",DNS:localhost";
    altNames += ",IP:127.0.0.1,IP:::1";
    if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash") ||
        !addExtension(cert.get(), NID_subject_alt_name, altNames))
        return nullptr;
    // Comes last because the signature covers all fields and extensions set above. The result is
    // the signature's length, 0 on failure.
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0)
        return nullptr;
    return cert;
}

}  // namespace

bool makeSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                               const std::string& hostName, std::string& error)
{
    ERR_clear_error();
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        error = "key: " + tlsErrorText("cannot be made");
        return false;
    }
    CertificatePtr cert = selfSigned(key.get(), hostName);
    if (!cert) {
        error = "certificate: " + tlsErrorText("cannot be made");
        return false;
    }
    BioPtr keyText(BIO_new(BIO_s_mem()));
    BioPtr certText(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the key's PEM text is unencrypted.
    if (!keyText || !certText ||
        PEM_write_bio_PrivateKey(keyText.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(certText.get(), cert.get()) != 1) {
        error = tlsErrorText("the certificate cannot be written out");
        return false;
    }
    // The key goes first; if that fails, the certificate file is left alone.
    return replaceFile(keyFile, bioText(keyText.get()), 0600, error) &&
           replaceFile(certFile, bioText(certText.get()), 0644, error);
}

std::string certificateFingerprint(const std::string& certFile, std::string& error, FingerprintDigest kind)
{
    ERR_clear_error();
    BioPtr in(BIO_new_file(certFile.c_str(), "r"));
    if (!in) {
        error = certFile + ": " + tlsErrorText("cannot be opened");
        return {};
    }
    // Skips PEM blocks of other kinds, so a key ahead of the certificate does no harm.
    CertificatePtr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
        error = certFile + ": " + tlsErrorText("holds no certificate");
        return {};
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    const EVP_MD* md = kind == FingerprintDigest::Md5 ? EVP_md5() : EVP_sha256();
    // The digest is taken over the DER form, not the PEM text. SHA-256 gives 32 bytes, printed as
    // 95 characters: 64 hex digits and 31 colons.
    if (X509_digest(cert.get(), md, digest, &length) != 1) {
        error = tlsErrorText("no digest");
        return {};
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
        if (i > 0)
            text += ':';
        text += kHex[digest[i] >> 4];
        text += kHex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace postbox
