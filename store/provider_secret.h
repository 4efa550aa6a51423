#pragma once
// The provider account's password as the store keeps it: sealed (libsodium
// crypto_secretbox, XSalsa20-Poly1305) with a random key kept in a file of its
// own beside the store, readable by its owner only. A copy of the store alone
// (a backup, a mailed file) then gives no password away; whoever can read
// both the store and the key file can, as the gateway itself must.

#include <optional>
#include <string>

namespace postbox {

// The key file of a store: its path with ".key" added.
std::string secretKeyPath(const std::string& storePath);

// The sealed text of secret, in the form "sealed1:" and base64; makes the
// key file (0600) when there is none. None, with error saying why (never
// naming the secret), when the key cannot be read or made.
std::optional<std::string> sealSecret(const std::string& storePath, const std::string& secret, std::string& error);

// The secret a sealed text was made from. None, with error set, when the key
// file is missing or other, or the text was changed.
std::optional<std::string> openSecret(const std::string& storePath, const std::string& sealed, std::string& error);

}  // namespace postbox
