#pragma once
// The subcommands on the list of provider accounts: add-provider (which also
// changes an account added before), remove-provider and providers.

#include "shell/admin_session.h"
#include "shell/options.h"
#include "store/provider_accounts.h"

namespace postbox {

// add-provider URL ACCOUNT [--postbox NAME] [--password] [--ca FILE | --fingerprint SHA256]
void addProvider(AdminSession& session, const CommandLine& commandLine);
// remove-provider URL ACCOUNT
void removeProvider(AdminSession& session, const CommandLine& commandLine);
// providers: one line per account, never a password.
void listProviders(AdminSession& session, const CommandLine& commandLine);

// Whether the account's password is stored, as "providers" says it (never the password).
std::string passwordStateText(const ProviderCredentials& credentials);

// Refuses (AdminFailure naming the account) to remove a postbox an account delivers to.
void refuseIfProviderDelivers(const AdminSession& session, const std::string& postbox);

}  // namespace postbox
