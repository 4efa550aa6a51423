#pragma once
// What the wizard collects, one instance for the whole run. The pages fill it
// in when the user leaves them with Next; the installation engine reads it.
// Every field is a byte string in the system's 8-bit encoding.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace postbox::setup {

// One more provider mailbox to collect, beside the one of the mail server page.
struct ProviderAnswer {
    std::string url;
    std::string account;
    std::string postbox;  // empty: by the headers
};

struct SetupSettings {
    std::string mailServer;     // the "Mail Server" value
    std::string accountName;    // the "Host Name" value
    std::string postboxName;    // the default postbox's key and index file name
    std::string password;       // clear text until the engine hashes it; empty for none
    std::string installFolder;  // receives every file; the gateway's mailbox folder
    std::string groupName;      // the new program group, may be empty
    std::string groupFolder;    // receives the launchers; computed from the Programs tree
    std::vector<ProviderAnswer> moreProviders;  // unattended answers only; passwords are given later
    // Unattended answers only: the "IMAP Port" and "IMAPS Port" values; none: not written.
    std::optional<std::uint16_t> imapPort;
    std::optional<std::uint16_t> imapsPort;
};

}  // namespace postbox::setup
