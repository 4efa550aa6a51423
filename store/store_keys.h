#pragma once
#include <cstddef>
#include <string>
// Key paths and value names of the configuration store, shared by postbox and setup.

namespace postbox::keys {

inline constexpr const char* kPostKey = "Software\\Quenmark\\POP3 SMTP Gateway\\Post";
inline constexpr const char* kUsersKey = "Software\\Quenmark\\POP3 SMTP Gateway\\Users";

inline constexpr const char* kNextMailFile = "Next Mail File";
inline constexpr const char* kMailboxPath = "Mailbox Path";
inline constexpr const char* kMailServer = "Mail Server";
inline constexpr const char* kHostName = "Host Name";
// The IMAP ports, as numbers; absent: the gateway's defaults.
inline constexpr const char* kImapPort = "IMAP Port";
inline constexpr const char* kImapsPort = "IMAPS Port";

inline constexpr const char* kPassword = "Password";
inline constexpr const char* kFullName = "Full Name";
inline constexpr const char* kEmailAddress = "Email Address";
inline constexpr const char* kPoFile = "PO File";
inline constexpr const char* kDefaultPoBox = "Default PO Box";

inline constexpr const char* kYes = "yes";
inline constexpr const char* kNo = "no";

// Every text value is read through a buffer of this many bytes, its
// terminating zero included. Linux paths need more than the 260 bytes of old.
inline constexpr std::size_t kTextCapacity = 4096;

// Whether a text can be read back through that buffer; longer ones are never written.
inline bool fitsTextValue(const std::string& text)
{
    return text.size() < kTextCapacity;
}

// the "NAME" value is longer than 4095 bytes
inline std::string tooLongValueText(const std::string& valueName)
{
    return "the \"" + valueName + "\" value is longer than " + std::to_string(kTextCapacity - 1) + " bytes";
}

}  // namespace postbox::keys
