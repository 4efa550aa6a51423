#pragma once
#include <cstddef>
// Key paths and value names of the configuration store, shared by postbox and setup.

namespace postbox::keys {

inline constexpr const char* kPostKey = "Software\\Quenmark\\POP3 SMTP Gateway\\Post";
inline constexpr const char* kUsersKey = "Software\\Quenmark\\POP3 SMTP Gateway\\Users";

inline constexpr const char* kNextMailFile = "Next Mail File";
inline constexpr const char* kMailboxPath = "Mailbox Path";
inline constexpr const char* kMailServer = "Mail Server";
inline constexpr const char* kHostName = "Host Name";

inline constexpr const char* kPassword = "Password";
inline constexpr const char* kFullName = "Full Name";
inline constexpr const char* kEmailAddress = "Email Address";
inline constexpr const char* kPoFile = "PO File";
inline constexpr const char* kDefaultPoBox = "Default PO Box";

inline constexpr const char* kYes = "yes";
inline constexpr const char* kNo = "no";

// Every text value is read through a buffer of this many bytes.
inline constexpr std::size_t kTextCapacity = 260;

}  // namespace postbox::keys
