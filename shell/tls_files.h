#pragma once
// The gateway's certificate and key: the files the options name, else a pair
// beside the store, made at the first start.

#include <string>
#include <vector>

#include "core/server_context.h"

namespace postbox {

struct CommandLine;

inline constexpr const char* kCertificateFileName = "tls-certificate.pem";
inline constexpr const char* kKeyFileName = "tls-key.pem";

// Fills in the certificate and key the servers use: those given, or the pair
// beside the store (made when either file is missing). Returns the log lines
// for the start: the pair made, the certificate's fingerprint, or why TLS is
// off (the certificate is then cleared, and the servers run without TLS).
std::vector<std::string> prepareTls(ServiceOptions& service, const std::string& storePath);

// postbox tls-fingerprint: prints the SHA-256 fingerprint (with --md5, the
// MD5 one) of the certificate a gateway on this store uses; 1 when there is
// none yet.
int printTlsFingerprint(const CommandLine& commandLine);

}  // namespace postbox
