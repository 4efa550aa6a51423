/*
 * Makes and checks Argon2id password hashes with libsodium, which both hashing and verifying
 * initialise first.
 */
#include "store/password.h"

#include <new>
#include <sodium.h>

namespace postbox {

namespace {

void initialiseSodium()
{
    // Runs once, on first use; sodium_init returns 1 if already initialised, so only a negative
    // result fails.
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::bad_alloc();
}

}  // namespace

std::string hashPassword(const std::string& password)
{
    initialiseSodium();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        throw std::bad_alloc();
    return out;
}

bool isPasswordHash(const std::string& stored)
{
    return stored.rfind("$argon2id$", 0) == 0;
}

bool verifyPassword(const std::string& hash, const std::string& password)
{
    initialiseSodium();
    // The constant counts the closing NUL, so a valid hash is always shorter.
    if (hash.size() >= crypto_pwhash_STRBYTES)
        return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

}  // namespace postbox
