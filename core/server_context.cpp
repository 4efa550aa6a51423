/*
 * Carries notifications from the threads that raise them to the consumer that drains them, lends
 * out the postbox directory under its lock, and keeps the provider accounts with their last
 * refusals. Notifications wait in a queue under queueMutex_ until drainNotifications hands them
 * over. The account methods work under settingsMutex_ and pass values in and out by copy or move.
 * The first account sits directly in settings_ with its refusal in providerRefusal_; further ones
 * sit in moreProviders, with refusals in accountRefusals_ under the mail server and host name.
 */
#include "core/server_context.h"

#include <optional>

namespace postbox {

ServerContext::ServerContext(ServiceOptions options) : options_(std::move(options))
{
    // Reads options_, since the parameter has already been moved from.
    directory_.setRecipientDelimiter(options_.recipientDelimiter);
}

void ServerContext::notify(int code, std::string text)
{
    if (code == NotifyLog)
        text = oneLogLine(text);
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(Notification{code, std::move(text), nullptr});
    }
    // Set after the push, so that a consumer woken by it finds the entry in the queue.
    queued_.set();
}

void ServerContext::log(std::string text, LogLevel level)
{
    // Escaped before the mutex is taken, so the queue is held only for the push. A text of two
    // lines stays one entry: its line feed becomes \x0A.
    text = oneLogLine(text);
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(Notification{NotifyLog, std::move(text), nullptr, level});
    }
    queued_.set();
}

void ServerContext::notify(int code, std::shared_ptr<Postbox> postbox, std::string text)
{
    // Every change of a postbox passes here: its IMAP readers hear of it at once.
    if (postbox && (code == NotifyMailAdded || code == NotifyPostboxChanged))
        postboxChanges.changed(postbox.get());
    {
        std::lock_guard lock(queueMutex_);
        queue_.push_back(Notification{code, std::move(text), std::move(postbox)});
    }
    queued_.set();
}

std::size_t ServerContext::drainNotifications(NotificationConsumer& consumer)
{
    // The event is consumed before the queue is emptied. An entry pushed after the swap sets it
    // again and brings another drain; consumed after the swap, that signal would be lost and the
    // entry would sit until the next one.
    queued_.tryConsume();
    std::deque<Notification> batch;
    {
        std::lock_guard lock(queueMutex_);
        // Takes the whole queue at once, so the callbacks run without queueMutex_ and may
        // themselves log or notify. What they queue waits for the next drain.
        batch.swap(queue_);
    }
    for (auto& n : batch) {
        switch (n.code) {
        case NotifyLog:
            consumer.onLogLine(n.text, n.level);
            break;
        case NotifyMailAdded:
        case NotifyPostboxChanged:
            if (n.postbox) {
                // The directory lock is taken for one notification at a time, and only for a
                // consumer that reads postboxes; others do not wait for whoever holds the
                // directory.
                std::optional<DirectoryGuard> guard;
                if (consumer.readsPostboxes())
                    guard.emplace(*this);
                if (n.code == NotifyMailAdded)
                    consumer.onMailAdded(*n.postbox, n.text);
                else
                    consumer.onPostboxChanged(*n.postbox);
            }
            break;
        case NotifyDirectoryChanged: {
            std::optional<DirectoryGuard> guard;
            if (consumer.readsPostboxes())
                guard.emplace(*this);
            consumer.onDirectoryChanged();
            break;
        }
        default:
            break;  // unknown codes are ignored
        }
    }
    // Counts every entry taken, including those with an unknown code or no postbox, for which no
    // callback ran.
    return batch.size();
}

// Returns with the lock held: the caller must call unlockDirectory when done and not use the
// reference after that.
PostboxDirectory& ServerContext::lockDirectory()
{
    directoryLock_.lock();
    return directory_;
}

void ServerContext::unlockDirectory()
{
    directoryLock_.unlock();
}

// Both names are copied under one lock, so a concurrent change cannot pair the old server with the
// new host name.
std::pair<std::string, std::string> ServerContext::fingerTarget() const
{
    std::lock_guard lock(settingsMutex_);
    return {settings_.mailServer, settings_.hostName};
}

void ServerContext::setFingerTarget(std::string mailServer, std::string hostName)
{
    std::lock_guard lock(settingsMutex_);
    settings_.mailServer = std::move(mailServer);
    settings_.hostName = std::move(hostName);
}

ProviderCredentials ServerContext::providerCredentials() const
{
    std::lock_guard lock(settingsMutex_);
    return settings_.provider;
}

void ServerContext::setProviderCredentials(ProviderCredentials credentials)
{
    std::lock_guard lock(settingsMutex_);
    // Compared before the move below replaces the stored password. Saving the same password again
    // keeps the refusal on show.
    if (credentials.password != settings_.provider.password)
        providerRefusal_.clear();
    settings_.provider = std::move(credentials);
    settings_.providerProblem.clear();
}

void ServerContext::setProviderPassword(std::string password, bool remember)
{
    std::lock_guard lock(settingsMutex_);
    settings_.provider.give(std::move(password), remember);
    settings_.providerProblem.clear();
    providerRefusal_.clear();
}

namespace {

// A refused password is forgotten when it is the one known and was given for
// this run only; a remembered one stays until another is given.
bool forgetRefused(ProviderCredentials& credentials, const std::string& password)
{
    // A password given while the refused request was still running differs from the refused one,
    // and so survives.
    if (credentials.rememberPassword || credentials.password.empty() || credentials.password != password)
        return false;
    credentials.password.clear();
    return true;
}

}  // namespace

// The refusal is recorded whether or not the password is dropped; the result tells only whether it
// was dropped.
bool ServerContext::providerPasswordRefused(const std::string& password, std::string refusal)
{
    std::lock_guard lock(settingsMutex_);
    providerRefusal_ = std::move(refusal);
    return forgetRefused(settings_.provider, password);
}

std::string ServerContext::providerRefusal() const
{
    std::lock_guard lock(settingsMutex_);
    return providerRefusal_;
}

bool ServerContext::changeProvider(std::string mailServer, std::string hostName)
{
    std::lock_guard lock(settingsMutex_);
    // Must be worked out before the new names overwrite the old ones. For the same provider the
    // password and the refusal stay, even though the names are stored anew.
    const bool same = isSameProvider(settings_.mailServer, settings_.hostName, mailServer, hostName);
    settings_.mailServer = std::move(mailServer);
    settings_.hostName = std::move(hostName);
    if (same)
        return false;
    providerRefusal_.clear();
    return settings_.provider.forget();
}

std::pair<ProviderAccountState, std::vector<ProviderEntry>> ServerContext::providerList() const
{
    std::lock_guard lock(settingsMutex_);
    return {settings_.providerState, settings_.moreProviders};
}

namespace {

// Keeps the later of two last collections (the times sort as they read).
void keepLatest(ProviderAccountState& into, const ProviderAccountState& current)
{
    if (current.lastTime > into.lastTime) {
        into.lastTime = current.lastTime;
        into.lastOutcome = current.lastOutcome;
    }
}

}  // namespace

void ServerContext::setProviderList(ProviderAccountState first, std::vector<ProviderEntry> more)
{
    std::lock_guard lock(settingsMutex_);
    // A collection may have ended after the caller copied the list, so the stored time and outcome
    // win when they are later than the caller's.
    keepLatest(first, settings_.providerState);
    // A refusal stays with an account that stays with the same password;
    // a new password (or a removed account) leaves nothing to show.
    std::map<std::pair<std::string, std::string>, std::string> refusals;
    for (const ProviderEntry& entry : more) {
        const auto key = std::pair{entry.mailServer, entry.hostName};
        const auto found = accountRefusals_.find(key);
        if (found == accountRefusals_.end())
            continue;
        // Needs the old list, so it runs before moreProviders is replaced. Both names and the
        // password must match exactly for a refusal to carry over.
        for (const ProviderEntry& current : settings_.moreProviders)
            if (current.mailServer == entry.mailServer && current.hostName == entry.hostName &&
                current.credentials.password == entry.credentials.password)
                refusals.insert(*found);
    }
    // Replacing the whole map also drops the refusals of accounts that are no longer listed.
    accountRefusals_ = std::move(refusals);
    // The last collection follows the account by isSameProvider, not by the exact comparison used
    // for refusals, and does not depend on the password.
    for (ProviderEntry& entry : more)
        for (const ProviderEntry& current : settings_.moreProviders)
            if (isSameProvider(current.mailServer, current.hostName, entry.mailServer, entry.hostName))
                keepLatest(entry.state, current.state);
    settings_.providerState = std::move(first);
    settings_.moreProviders = std::move(more);
}

// The caller gets a list of its own and can work through it without holding the settings lock.
std::vector<ProviderEntry> ServerContext::collectingAccounts() const
{
    std::lock_guard lock(settingsMutex_);
    return providerEntries(settings_);
}

void ServerContext::noteCollection(const std::string& mailServer, const std::string& hostName, std::string outcome)
{
    std::lock_guard lock(settingsMutex_);
    ProviderAccountState* state = nullptr;
    if (settings_.mailServer == mailServer && settings_.hostName == hostName)
        state = &settings_.providerState;
    // The first account takes precedence, then the first matching entry; later duplicates are left
    // untouched.
    for (ProviderEntry& entry : settings_.moreProviders)
        if (!state && entry.mailServer == mailServer && entry.hostName == hostName)
            state = &entry.state;
    if (!state)
        return;  // removed meanwhile
    state->lastTime = collectionTimeNow();
    state->lastOutcome = std::move(outcome);
}

// Call with settingsMutex_ held, and use the pointers only while it stays held: setProviderList
// replaces the list and the map they point into. Looking up a further account creates an empty
// refusal for it, which accountRefusal reports just as it does a missing one.
ServerContext::AccountSlot ServerContext::accountSlot(const std::string& mailServer, const std::string& hostName)
{
    if (settings_.mailServer == mailServer && settings_.hostName == hostName)
        return {&settings_.provider, &providerRefusal_, &settings_.providerProblem};
    for (ProviderEntry& entry : settings_.moreProviders)
        if (entry.mailServer == mailServer && entry.hostName == hostName)
            return {&entry.credentials, &accountRefusals_[{mailServer, hostName}], &entry.problem};
    // No such account: callers test credentials before they touch the other pointers.
    return {};
}

bool ServerContext::setAccountPassword(const std::string& mailServer, const std::string& hostName,
                                       std::string password, bool remember)
{
    std::lock_guard lock(settingsMutex_);
    const AccountSlot slot = accountSlot(mailServer, hostName);
    // The account may have been removed or renamed since the caller learnt its names; the password
    // is then not stored, and false says so.
    if (!slot.credentials)
        return false;
    slot.credentials->give(std::move(password), remember);
    slot.problem->clear();
    slot.refusal->clear();
    return true;
}

bool ServerContext::accountPasswordRefused(const std::string& mailServer, const std::string& hostName,
                                           const std::string& password, std::string refusal)
{
    std::lock_guard lock(settingsMutex_);
    const AccountSlot slot = accountSlot(mailServer, hostName);
    if (!slot.credentials)
        return false;
    *slot.refusal = std::move(refusal);
    return forgetRefused(*slot.credentials, password);
}

std::string ServerContext::accountRefusal(const std::string& mailServer, const std::string& hostName) const
{
    std::lock_guard lock(settingsMutex_);
    if (settings_.mailServer == mailServer && settings_.hostName == hostName)
        return providerRefusal_;
    // Uses find rather than accountSlot, because this const method must not add an entry.
    const auto found = accountRefusals_.find({mailServer, hostName});
    return found == accountRefusals_.end() ? std::string() : found->second;
}

}  // namespace postbox
