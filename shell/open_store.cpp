/*
 * Takes the lock on a store before opening its database, so that two processes do not work on it
 * together. A busy lock is retried until the deadline unless a gateway turns out to hold it; any
 * other failure ends the attempt at once. The lock and the open store are then handed to the
 * caller as one object.
 */
#include "shell/open_store.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/file.h"
#include "platform/store_location.h"
#include "shell/admin_client.h"
#include "shell/store_holder.h"

namespace postbox {

namespace {

// How long a start waits for a subcommand (or setup) that holds the store.
constexpr auto kHolderWait = std::chrono::seconds(5);
// With a wait of 5 s this allows about 100 tries at most.
constexpr auto kHolderPoll = std::chrono::milliseconds(50);

std::string storeBusyMessage(const std::string& storePath)
{
    return "postbox: the gateway is running on " + storePath + "; stop it first";
}

// The store is held by something other than a gateway.
std::string storeHeldMessage(const std::string& storePath, const StoreHolder& holder)
{
    const char* what = holder.kind == StoreHolder::Kind::Subcommand ? "an administration subcommand, "
                                                                     : "";
    return "postbox: the store " + storePath + " is in use by " + what + holder.describe() +
           "; try again when it has finished";
}

std::string storeMissingMessage(const std::string& storePath)
{
    return "postbox: no store at " + storePath + "; start the gateway once or run setup";
}

}  // namespace

std::optional<OpenedStore> openStore(const std::string& option, std::string& error, bool create)
{
    const std::string path = resolveStorePath(option);
    if (create)
        makeFolders(folderOf(path));
    StoreLock::Failure failure = StoreLock::Failure::None;
    auto lock = StoreLock::acquire(path, create, failure);
    // A subcommand holds the store only for a moment: it is waited for. A
    // gateway answers on its control socket and holds it until it stops.
    const auto deadline = std::chrono::steady_clock::now() + kHolderWait;
    // Declared outside the loop because the message after it names the last holder seen.
    StoreHolder holder;
    bool gateway = false;
    while (!lock && failure == StoreLock::Failure::Busy) {
        holder = storeHolder(path);
        // Either sign is enough: the recorded holder, or an answer on the control socket.
        gateway = holder.kind == StoreHolder::Kind::Gateway || gatewayAnswers(controlSocketFor(path));
        if (gateway || std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(kHolderPoll);
        // Each try also updates failure, so a store that turns out to be missing ends the loop
        // with its own message instead of being waited for.
        if (auto again = StoreLock::acquire(path, create, failure))
            lock.emplace(std::move(*again));
    }
    if (!lock) {
        switch (failure) {
        case StoreLock::Failure::Busy: error = gateway ? storeBusyMessage(path) : storeHeldMessage(path, holder); break;
        case StoreLock::Failure::Missing: error = storeMissingMessage(path); break;
        default: error = "postbox: cannot open the store " + path; break;
        }
        return std::nullopt;
    }
    std::string why;
    auto store = ConfigStore::open(path, &why);
    if (!store) {
        error = "postbox: cannot open the store " + path + ": " + why;
        return std::nullopt;
    }
    // The lock moves into the result and lives as long as the caller keeps it. On the earlier
    // returns it ends with this function.
    return OpenedStore{path, std::move(*lock), std::move(store)};
}

StoreDefaults defaultsFromEnvironment()
{
    StoreDefaults defaults;
    auto take = [](const char* name, std::string& into) {
        // A variable that is set but empty still replaces the default; only an unset one leaves it
        // alone.
        if (const char* value = std::getenv(name))
            into = value;
    };
    take("POSTBOX_DEFAULT_MAIL_SERVER", defaults.mailServer);
    take("POSTBOX_DEFAULT_EMAIL", defaults.defaultPostboxEmail);
    take("POSTBOX_INITIAL_PASSWORD", defaults.initialPassword);
    return defaults;
}

}  // namespace postbox
