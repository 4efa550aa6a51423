#pragma once
// The gateway's own certificate: a self-signed one made when none is given,
// and the SHA-256 fingerprint by which a mail reader can pin it.

#include <string>

namespace postbox {

// Makes a P-256 key (written 0600) and a self-signed certificate for hostName,
// valid for ten years and also naming localhost, 127.0.0.1 and ::1, each file
// written under a temporary name and renamed into place. False, with error
// saying why, when either cannot be made.
bool makeSelfSignedCertificate(const std::string& certFile, const std::string& keyFile,
                               const std::string& hostName, std::string& error);

// SHA-256 is the fingerprint mail readers pin; fetchmail 6.4 pins MD5 only.
enum class FingerprintDigest { Sha256, Md5 };

// The fingerprint of the first certificate in a PEM file, as colon-separated
// upper-case hex pairs; empty (error set) when it cannot be read.
std::string certificateFingerprint(const std::string& certFile, std::string& error,
                                   FingerprintDigest digest = FingerprintDigest::Sha256);

}  // namespace postbox
