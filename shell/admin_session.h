#pragma once
// What every administration subcommand works on: the store loaded as the
// gateway loads it, and the ways a subcommand fails or reads a password.

#include <memory>
#include <optional>
#include <string>

#include "platform/config_store.h"
#include "store/postbox_directory.h"
#include "store/settings.h"
#include "store/store_keys.h"

namespace postbox {

// A subcommand refused: its one-line message.
struct AdminFailure {
    std::string message;
};

// The store, loaded as the gateway loads it: on its own, or a running
// gateway's under its directory lock. What a subcommand prints goes to out.
struct AdminSession {
    ConfigStore& store;
    GatewaySettings& settings;
    PostboxDirectory& directory;
    std::string& out;
    // The password read before the store was taken (set-password, mail-server
    // --password), and for set-password its stored form, hashed before.
    const std::optional<std::string>& password;
    const std::optional<std::string>& passwordHash;
    // What failed after the change was saved (the rest of it stands).
    std::string failedAfterSave;
    // False: a provider password given (add-provider --password) is used for
    // this run only and never written; the store then holds none for the account.
    bool storesProviderPassword = true;

    std::shared_ptr<Postbox> postbox(const std::string& name) const
    {
        auto found = directory.find(name);
        if (!found)
            throw AdminFailure{"no postbox named " + name};
        return found;
    }
    // The whole directory in one transaction: all of it or nothing.
    void saveDirectory()
    {
        ConfigStore::Transaction whole(store);
        auto usersKey = whole.active() ? openUsersKey(store) : std::nullopt;
        if (!usersKey || !directory.save(*usersKey) || !whole.commit())
            throw AdminFailure{directory.problem().empty() ? "the store could not be saved" : directory.problem()};
    }
};


// A value the store could not give back whole is refused before anything changes.
inline void requireFits(const char* valueName, const std::string& value)
{
    if (!keys::fitsTextValue(value))
        throw AdminFailure{keys::tooLongValueText(valueName)};
}

// One line from the terminal or standard input. An empty line clears the
// password; no line at all (standard input closed or empty) changes nothing.
// Raises AdminFailure.
std::string readPassword();
// A password given by the client or typed here, refused (AdminFailure)
// before anything changes when it holds a control character.
std::string acceptablePassword(std::string password);

}  // namespace postbox
