/*
 * Recognises a refused login by the prefix of the client's error text and reports it. The prefix
 * is the contract with the clients: a connection failure carries other words and so does not count
 * as a refusal.
 */
#include "protocol/provider/login_refusal.h"

#include <cstring>

#include "core/server_context.h"

namespace postbox {

namespace {

// A word as a shell takes it back: in single quotes unless it needs none.
std::string shellWord(const std::string& word)
{
    constexpr const char* kPlain =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789@%+=:,./_-";
    if (!word.empty() && word.find_first_not_of(kPlain) == std::string::npos)
        return word;
    // A quote inside closes the string, adds an escaped quote and reopens it: it's becomes
    // 'it'\''s', and an empty word becomes ''.
    std::string quoted = "'";
    for (char c : word)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

bool isLoginRefusal(const std::string& error)
{
    return error.compare(0, std::strlen(kLoginRefused), kLoginRefused) == 0;
}

void reportLoginRefused(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account,
                        const std::string& error)
{
    // Needs an error that isLoginRefusal accepted, since substr throws on a shorter text. "login
    // refused: -ERR no" leaves "-ERR no".
    std::string words = error.substr(std::strlen(kLoginRefused));
    if (words.rfind(": ", 0) == 0)
        words.erase(0, 2);
    if (!account.first) {
        // Another account of the list: its password is set where it was added.
        context.accountPasswordRefused(account.mailServer, account.name, account.password, words);
        context.log("The provider refused the password for " + account.name + " at " + target.host +
                    "; give it with: postbox add-provider " + shellWord(account.mailServer) + " " +
                    shellWord(account.name) + " --password");
        return;
    }
    context.providerPasswordRefused(account.password, words);
    const std::string mailServer = context.fingerTarget().first;
    // The command ends at --password without a value, which keeps the password out of the log.
    context.log("The provider refused the password for " + account.name + " at " + target.host +
                "; give it with: postbox mail-server " + shellWord(mailServer) + " " + shellWord(account.name) +
                " --password");
}

}  // namespace postbox
