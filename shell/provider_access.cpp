/*
 * Applies the provider options of a command line to credentials and renders the result as text. An
 * option that was not given leaves its fields alone, and an empty value for the CA file or
 * fingerprint removes it. After either of these two options at most one of them remains set.
 */
#include "shell/provider_access.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "platform/tls.h"

namespace postbox {

void setProviderAccess(ProviderCredentials& credentials, const CommandLine& commandLine,
                       const std::function<std::string()>& readPassword)
{
    if (commandLine.providerCa) {
        const std::string& file = *commandLine.providerCa;
        if (!file.empty()) {
            std::string error;
            // A file that cannot be opened leaves error empty and gets the fixed text; otherwise
            // the reason comes from TlsContext.
            if (!std::ifstream(file) || !TlsContext::client({file, ""}, error))
                throw std::runtime_error("--ca " + file + ": " + (error.empty() ? "cannot be read" : error));
            credentials.caFile = std::filesystem::absolute(file).string();
        } else {
            credentials.caFile.clear();
        }
        credentials.fingerprint.clear();
    }
    // Runs after --ca, so with both options given this one decides and the CA file is dropped.
    if (commandLine.providerFingerprint) {
        const std::string& text = *commandLine.providerFingerprint;
        if (!text.empty() && !parseSha256Fingerprint(text))
            throw std::runtime_error("--fingerprint " + text + " is not a SHA-256 fingerprint (64 hex digits)");
        credentials.fingerprint = text;
        credentials.caFile.clear();
    }
    if (commandLine.providerPassword)
        credentials.give(readPassword(), true);
}

std::string providerAccessText(const ProviderCredentials& credentials)
{
    std::string text;
    if (!credentials.caFile.empty())
        text += "CA File: " + credentials.caFile + "\n";
    if (!credentials.fingerprint.empty())
        text += "Fingerprint: " + credentials.fingerprint + "\n";
    // A sealed password with no plain one beside it is reported as stored but unusable.
    if (!credentials.password.empty())
        text += credentials.rememberPassword ? "Password: stored\n" : "Password: for this run only, not stored\n";
    else if (!credentials.storedSealed.empty())
        text += "Password: stored, but it cannot be unsealed here\n";
    return text;
}

}  // namespace postbox
