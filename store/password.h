#pragma once
#include <string>

namespace postbox {

// The stored form of a clear-text password: an Argon2id hash with a fresh salt,
// in libsodium's self-describing "$argon2id$..." text form. Raises std::bad_alloc
// when the hash cannot be computed.
std::string hashPassword(const std::string& password);

// Whether a stored value is in the hash form (anything else non-empty is an
// older clear-text password).
bool isPasswordHash(const std::string& stored);

// Whether password is the one a hash was made from.
bool verifyPassword(const std::string& hash, const std::string& password);

}  // namespace postbox
