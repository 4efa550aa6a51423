#pragma once
// The licence agreement on the installation medium: "license.tx_", plain
// 8-bit text despite its name, read from the current folder.

#include <string>

namespace postbox::setup {

inline constexpr const char* kLicenceFileName = "license.tx_";

struct LicenceText {
    std::string text;               // the file's bytes as they are
    const char* failure = nullptr;  // the message when it could not be read
};

// Reads the whole file; failure is the missing-licence or the memory message.
LicenceText readLicence(const std::string& path = kLicenceFileName);

}  // namespace postbox::setup
