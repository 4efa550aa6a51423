/*
 * Changes and lists the provider accounts held in a session's settings. The first account lives in
 * the settings' own fields and the others in moreProviders; entryAt hides this behind one index, 0
 * for the first and n for moreProviders[n - 1]. addProvider checks its words, finds or makes the
 * entry, settles the password and then saves, while removeProvider resets or erases an entry and
 * saves. Refusals leave as AdminFailure, and printed lines collect in the session's out.
 */
#include "shell/admin_providers.h"

#include <functional>
#include <stdexcept>

#include "shell/open_store.h"
#include "shell/provider_access.h"
#include "store/password_rule.h"
#include "store/provider_accounts.h"
#include "store/provider_target.h"

namespace postbox {

namespace {

constexpr const char* kNotCollecting =
    "add-provider takes imaps://, imap://, pop3s:// and pop3:// URLs; finger and ETRN stay one per gateway "
    "and are set with mail-server";
constexpr const char* kControlInAccount = "a URL or an account name must not contain a control character";

std::string accountText(const std::string& mailServer, const std::string& hostName)
{
    return hostName + " at " + mailServer;
}

// The entry at index (0: the first, under the Post key) as its parts.
struct EntryRef {
    std::string& mailServer;
    std::string& hostName;
    ProviderCredentials& credentials;
    ProviderAccountState& state;
};

// The references into moreProviders hold only until the vector grows or shrinks, so addProvider
// calls this after its push_back.
EntryRef entryAt(GatewaySettings& settings, std::size_t index)
{
    if (index == 0)
        return {settings.mailServer, settings.hostName, settings.provider, settings.providerState};
    ProviderEntry& entry = settings.moreProviders.at(index - 1);
    return {entry.mailServer, entry.hostName, entry.credentials, entry.state};
}

// Whether "Mail Server" still holds the placeholder nobody set: the first
// account added then takes its place.
bool firstIsUnset(const GatewaySettings& settings)
{
    // A default from the environment that is itself a provider URL counts as a real account and is
    // not replaced.
    return !isProviderUrl(settings.mailServer) && settings.mailServer == defaultsFromEnvironment().mailServer;
}

void save(AdminSession& s)
{
    std::string message;
    if (!s.settings.save(s.store, &message, &s.failedAfterSave))
        throw AdminFailure{message.empty() ? "the store could not be saved" : message};
}

}  // namespace

void addProvider(AdminSession& s, const CommandLine& cl)
{
    const std::string& url = cl.arguments.at(0);
    const std::string& account = cl.arguments.at(1);
    if (url.empty() || account.empty())
        throw AdminFailure{"the URL and the account name must not be empty"};
    // Both go unescaped into the one line listProviders prints, where a line break would split the
    // account in two.
    if (hasControlCharacter(url) || hasControlCharacter(account))
        throw AdminFailure{kControlInAccount};
    std::string error;
    const auto target = parseProviderTarget(url, error);
    // A provider URL that does not parse gets the parser's reason; anything else is told which
    // URLs are taken.
    if (!target)
        throw AdminFailure{isProviderUrl(url) ? error : kNotCollecting};
    if (!collects(*target))
        throw AdminFailure{kNotCollecting};
    requireFits("Mail Server", url);
    requireFits("Host Name", account);
    // Unset keeps the entry's postbox and empty clears it; a name is looked up now, so that a
    // missing postbox is refused before the settings change.
    std::optional<std::string> postbox;
    if (cl.targetPostbox && !cl.targetPostbox->empty())
        postbox = s.postbox(*cl.targetPostbox)->name();  // refuses a postbox that is not there
    else if (cl.targetPostbox)
        postbox = std::string();  // --postbox "": by the headers again

    GatewaySettings& settings = s.settings;
    auto index = findProviderEntry(settings, url, account);
    if (!index && firstIsUnset(settings)) {
        settings.mailServer = url;
        settings.hostName = account;
        settings.provider = {};
        settings.providerState = {};
        index = 0;
    } else if (!index) {
        settings.moreProviders.push_back({url, account, {}, {}, {}});
        // The size after the push is the new entry's index: with two in moreProviders before, it
        // is 3, which entryAt reads as moreProviders[2].
        index = settings.moreProviders.size();
    }
    EntryRef entry = entryAt(settings, *index);
    // setProviderAccess works on a copy, so when it refuses, an account added before keeps its
    // credentials.
    ProviderCredentials credentials = entry.credentials;
    try {
        // A running gateway's client read the password before it asked.
        const std::function<std::string()> given = [&s] { return acceptablePassword(*s.password); };
        const std::function<std::string()> typed = [] { return acceptablePassword(readPassword()); };
        // given dereferences s.password, so it is chosen only when that is set.
        setProviderAccess(credentials, cl, s.password ? given : typed);
    } catch (const std::runtime_error& refused) {
        // AdminFailure is not a std::runtime_error, so one thrown while the password is read
        // passes this catch unchanged.
        throw AdminFailure{refused.what()};
    }
    // The stored password is gone either way; one for this run only is never written.
    if (cl.providerPassword && !s.storesProviderPassword)
        credentials.rememberPassword = false;
    entry.mailServer = url;
    entry.hostName = account;
    entry.credentials = std::move(credentials);
    if (postbox)
        entry.state.postbox = *postbox;
    save(s);
}

void removeProvider(AdminSession& s, const CommandLine& cl)
{
    const std::string& url = cl.arguments.at(0);
    const std::string& account = cl.arguments.at(1);
    GatewaySettings& settings = s.settings;
    const auto index = findProviderEntry(settings, url, account);
    if (!index)
        throw AdminFailure{"no provider account " + accountText(url, account)};
    // The first account is no vector element, so it is reset in place. hostName stays as it was:
    // firstIsUnset looks at mailServer alone.
    if (*index == 0) {
        // "Mail Server" goes back to the placeholder; the other accounts go on.
        settings.mailServer = defaultsFromEnvironment().mailServer;
        settings.provider.forget();
        settings.providerState = {};
    } else {
        // Index 2 erases moreProviders[1]; the accounts after it each move down one index.
        settings.moreProviders.erase(settings.moreProviders.begin() + static_cast<std::ptrdiff_t>(*index - 1));
    }
    save(s);
}

void listProviders(AdminSession& s, const CommandLine&)
{
    for (const ProviderEntry& entry : providerEntries(s.settings)) {
        std::string line = entry.mailServer + " " + entry.hostName + " -> " +
                           (entry.state.postbox.empty() ? std::string(kByHeaders) : entry.state.postbox);
        line += "; " + passwordStateText(entry.credentials);
        if (entry.state.lastTime.empty())
            line += "; never collected";
        else
            line += "; last collection " + entry.state.lastTime + ": " + entry.state.lastOutcome;
        s.out += line + "\n";
    }
}

std::string passwordStateText(const ProviderCredentials& credentials)
{
    // The order matters: a password in hand decides first, and the sealed form counts only when
    // password is empty.
    if (!credentials.password.empty())
        return credentials.rememberPassword ? "password stored" : "password for this run only, not stored";
    if (!credentials.storedSealed.empty())
        return "password stored, but it cannot be unsealed here";
    return "no password";
}

void refuseIfProviderDelivers(const AdminSession& s, const std::string& postbox)
{
    if (const auto entry = entryDeliveringTo(s.settings, postbox))
        throw AdminFailure{deliveringRefusal(*entry, postbox)};
}

}  // namespace postbox
