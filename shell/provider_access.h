#pragma once
// mail-server's --password, --ca and --fingerprint: the provider account's
// password and how the provider's certificate is trusted.

#include <functional>
#include <string>

#include "shell/options.h"
#include "store/settings.h"

namespace postbox {

// Applies the options to the credentials: --password takes readPassword's
// line, --ca a readable file (made absolute), --fingerprint a SHA-256
// fingerprint; --ca and --fingerprint each clear the other. Raises
// std::runtime_error with a one-line reason (never the password) when a value
// cannot be used.
void setProviderAccess(ProviderCredentials& credentials, const CommandLine& commandLine,
                       const std::function<std::string()>& readPassword);

// Prints the CA file, the fingerprint and whether a password is stored, each
// only when set (never the password itself).
void printProviderAccess(const ProviderCredentials& credentials);

}  // namespace postbox
