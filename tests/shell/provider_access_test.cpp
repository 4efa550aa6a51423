/*
 * Checks the text that tells how a provider password is kept: stored, held for this run only, or
 * stored sealed but not readable here.
 */
#include "shell/provider_access.h"

#include <gtest/gtest.h>

#include <string>

#include "store/provider_accounts.h"

namespace postbox {
namespace {

TEST(ProviderAccess, ThePasswordLineSaysHowItIsKept)
{
    struct Case {
        const char* password;
        bool remember;
        const char* sealed;
        const char* shown;
    };
    const Case cases[] = {
        {"", true, "", ""},
        {"pw", true, "", "Password: stored\n"},
        {"pw", false, "", "Password: for this run only, not stored\n"},
        {"", true, "sealed", "Password: stored, but it cannot be unsealed here\n"},
    };
    for (const Case& c : cases) {
        ProviderCredentials credentials;
        credentials.password = c.password;
        credentials.rememberPassword = c.remember;
        credentials.storedSealed = c.sealed;
        // The match is exact, newline included, so a line printed for a credential field left
        // unset here would fail it.
        EXPECT_EQ(providerAccessText(credentials), c.shown) << c.password << " " << c.remember;
    }
}

}  // namespace
}  // namespace postbox
