#pragma once
// A login the provider refused: the password is not tried again unasked.

#include <string>

#include "protocol/provider/provider_target.h"

namespace postbox {

class ServerContext;

// Begins a client's error when the server refused the account's login;
// the server's words follow after ": ".
inline constexpr const char* kLoginRefused = "login refused";

// Whether a client's error says the server refused the login.
bool isLoginRefusal(const std::string& error);

// A password that was not to be remembered is forgotten, so that the desktop
// asks again and shows the server's words; one log line names the command
// that sets the password.
void reportLoginRefused(ServerContext& context, const ProviderTarget& target, const ProviderAccount& account,
                        const std::string& error);

}  // namespace postbox
