/*
 * Settles which certificate the service uses and reports its fingerprints. Without a configured
 * certificate, prepareTls() uses a pair beside the store, making it when needed, and hands the
 * outcome back through the paths in service and the log lines it returns. printTlsFingerprint()
 * looks in the same place but makes nothing.
 */
#include "shell/tls_files.h"

#include <unistd.h>

#include <cstdio>

#include "platform/file.h"
#include "platform/store_location.h"
#include "platform/tls_certificate.h"
#include "shell/options.h"

namespace postbox {

namespace {

constexpr const char* kLogMade = "TLS certificate made: ";
constexpr const char* kLogFingerprint = "TLS certificate SHA-256 fingerprint: ";
constexpr const char* kLogMd5Fingerprint = "TLS certificate MD5 fingerprint (for fetchmail's sslfingerprint): ";
constexpr const char* kLogOff = "TLS is off: ";

std::string besideStore(const std::string& storePath, const char* name)
{
    return folderOf(storePath) + "/" + name;
}

bool exists(const std::string& path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

std::string hostName()
{
    // The array starts zeroed and its last byte is never offered to gethostname, so a truncated
    // name still ends in a NUL.
    char name[256] = "";
    if (::gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

}  // namespace

std::vector<std::string> prepareTls(ServiceOptions& service, const std::string& storePath)
{
    std::vector<std::string> lines;
    if (service.tlsCertFile.empty()) {
        service.tlsCertFile = besideStore(storePath, kCertificateFileName);
        service.tlsKeyFile = besideStore(storePath, kKeyFileName);
        // Certificate and key belong together, so if either is missing both are made anew.
        if (!exists(service.tlsCertFile) || !exists(service.tlsKeyFile)) {
            std::string error;
            if (!makeSelfSignedCertificate(service.tlsCertFile, service.tlsKeyFile, hostName(), error)) {
                lines.push_back(kLogOff + error);
                // Empty paths are how the caller learns that TLS is off; both are cleared so that
                // no half pair remains.
                service.tlsCertFile.clear();
                service.tlsKeyFile.clear();
                return lines;
            }
            lines.push_back(kLogMade + service.tlsCertFile);
        }
    }
    std::string error;
    // Also serves as the check that the certificate can be read, whether configured, found or just
    // made: an empty result turns TLS off.
    const std::string fingerprint = certificateFingerprint(service.tlsCertFile, error);
    if (fingerprint.empty()) {
        lines.push_back(kLogOff + error);
        service.tlsCertFile.clear();
        service.tlsKeyFile.clear();
        return lines;
    }
    lines.push_back(kLogFingerprint + fingerprint);
    lines.push_back(kLogMd5Fingerprint + certificateFingerprint(service.tlsCertFile, error, FingerprintDigest::Md5));
    return lines;
}

int printTlsFingerprint(const CommandLine& commandLine)
{
    const std::string& given = commandLine.service.tlsCertFile;
    // A certificate named on the command line comes first, and the store's location is resolved
    // only without one.
    const std::string path =
        given.empty() ? besideStore(resolveStorePath(commandLine.storeOption), kCertificateFileName) : given;
    std::string error;
    const std::string fingerprint = certificateFingerprint(
        path, error, commandLine.md5Fingerprint ? FingerprintDigest::Md5 : FingerprintDigest::Sha256);
    // The reason goes to stderr with exit status 1, so stdout carries nothing but a fingerprint.
    if (fingerprint.empty()) {
        std::fprintf(stderr, "postbox: no certificate: %s\n", error.c_str());
        return 1;
    }
    std::printf("%s\n", fingerprint.c_str());
    return 0;
}

}  // namespace postbox
