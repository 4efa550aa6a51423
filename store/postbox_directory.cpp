#include "store/postbox_directory.h"

#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/current_folder.h"
#include "platform/file.h"
#include "store/mail_file_name.h"
#include "store/mail_folders.h"
#include "store/password.h"
#include "store/postbox_name.h"
#include "store/store_keys.h"
#include "store/text.h"

namespace postbox {

namespace {

// The stored verifier for a "Password" value: older installations kept the
// password in clear text, which is hashed here and written hashed at the next save.
std::string verifierFor(const std::string& stored)
{
    if (stored.empty() || isPasswordHash(stored))
        return stored;
    return hashPassword(stored);
}

}  // namespace

bool PostboxDirectory::load(const ConfigKey& usersKey, const StoreDefaults& defaults)
{
    default_ = nullptr;
    postboxes_.clear();
    skipped_.clear();
    problem_.clear();

    for (const auto& name : usersKey.subkeyNames()) {
        if (!loadSubkey(usersKey, name))
            skipped_.insert(upperCase(name));
    }

    if (default_ == nullptr && !createDefaultPostbox(usersKey, defaults))
        return false;
    return skipped_.empty();
}

bool PostboxDirectory::loadSubkey(const ConfigKey& usersKey, const std::string& name)
{
    // Names that do not fit the 128-byte name buffer are never taken.
    if (name.size() + 1 > kSubkeyNameCapacity)
        return false;
    auto subkey = usersKey.openSubkey(name);
    if (!subkey)
        return false;
    auto password = subkey->readText(keys::kPassword, keys::kTextCapacity);
    auto fullName = subkey->readText(keys::kFullName, keys::kTextCapacity);
    auto email = subkey->readText(keys::kEmailAddress, keys::kTextCapacity);
    auto poFile = subkey->readText(keys::kPoFile, keys::kTextCapacity);
    // All five values must be there; a subkey without "Default PO Box" is skipped like any other gap.
    auto isDefault = subkey->readText(keys::kDefaultPoBox, keys::kTextCapacity);
    if (!password || !fullName || !email || !poFile || !isDefault)
        return false;
    auto postbox = createPostbox(name, verifierFor(*password), *fullName, *email, *poFile);
    if (!postbox)
        return false;
    if (*isDefault == keys::kYes)
        default_ = postbox;
    return true;
}

bool PostboxDirectory::createDefaultPostbox(const ConfigKey& usersKey, const StoreDefaults& defaults)
{
    // A postbox of that name that is no default becomes the default as it stands.
    if (auto existing = find(defaults.defaultPostboxName)) {
        default_ = existing;
        return true;
    }
    // A subkey of that name that could not be loaded is kept, not overwritten.
    if (skipped_.count(upperCase(defaults.defaultPostboxName)))
        return false;

    const std::string verifier =
        defaults.initialPassword.empty() ? std::string() : hashPassword(defaults.initialPassword);
    Postbox candidate(defaults.defaultPostboxName, verifier, defaults.defaultPostboxFullName,
                      defaults.defaultPostboxEmail, joinPath(currentFolder(), "10000"));
    if (!writeSubkey(usersKey, candidate, true))
        return false;
    auto postbox = createPostbox(candidate.name(), candidate.password(), candidate.fullName(),
                                 candidate.emailAddress(), candidate.indexPath());
    if (!postbox)
        return false;
    default_ = postbox;
    return true;
}

bool PostboxDirectory::writeSubkey(const ConfigKey& usersKey, const Postbox& postbox, bool isDefault)
{
    // What could not be read back is never written.
    for (const auto& [name, value] : {std::pair{keys::kPassword, &postbox.password()},
                                      {keys::kFullName, &postbox.fullName()},
                                      {keys::kEmailAddress, &postbox.emailAddress()},
                                      {keys::kPoFile, &postbox.indexPath()}}) {
        if (!keys::fitsTextValue(*value)) {
            problem_ = keys::tooLongValueText(name) + " of postbox " + postbox.name();
            return false;
        }
    }
    auto subkey = usersKey.createSubkey(postbox.name());
    return subkey && subkey->writeText(keys::kPassword, postbox.password()) &&
           subkey->writeText(keys::kFullName, postbox.fullName()) &&
           subkey->writeText(keys::kEmailAddress, postbox.emailAddress()) &&
           subkey->writeText(keys::kPoFile, postbox.indexPath()) &&
           subkey->writeText(keys::kDefaultPoBox, isDefault ? keys::kYes : keys::kNo);
}

bool PostboxDirectory::save(const ConfigKey& usersKey)
{
    problem_.clear();
    {
        ConfigStore::Transaction transaction(usersKey.store());
        if (!transaction.active())
            return false;
        // The store tells subkey names apart by their ASCII case only.
        std::set<std::string> held;
        for (const auto& [key, postbox] : postboxes_)
            held.insert(upperCase(postbox->name()));
        for (const auto& name : usersKey.subkeyNames()) {
            const std::string key = upperCase(name);
            // Subkeys the load skipped stay, unless a postbox of that name replaces them.
            if (skipped_.count(key) && !held.count(key))
                continue;
            usersKey.deleteSubkey(name);  // a subkey that cannot go does not stop the save
        }
        for (const auto& [key, postbox] : postboxes_)
            if (!writeSubkey(usersKey, *postbox, isDefault(postbox.get())))
                return false;
        if (!transaction.commit())
            return false;
    }
    for (const auto& [key, postbox] : postboxes_) {
        try {
            postbox->saveIndex();
        } catch (const FileError&) {
            // The index keeps its previous content; the store is saved.
        }
    }
    return true;
}

std::shared_ptr<Postbox> PostboxDirectory::createPostbox(const std::string& name, const std::string& password,
                                                         const std::string& fullName,
                                                         const std::string& emailAddress,
                                                         const std::string& indexPath)
{
    auto postbox = std::make_shared<Postbox>(name, password, fullName, emailAddress, indexPath);
    postbox->loadIndex();
    auto [it, inserted] = postboxes_.emplace(postboxNameKey(name), postbox);
    return inserted ? postbox : nullptr;
}

std::shared_ptr<Postbox> PostboxDirectory::find(const std::string& name) const
{
    auto it = postboxes_.find(postboxNameKey(name));
    return it == postboxes_.end() ? nullptr : it->second;
}

std::shared_ptr<Postbox> PostboxDirectory::findRecipient(const std::string& localPart) const
{
    if (auto whole = find(localPart))
        return whole;
    const std::size_t cut = recipientDelimiter_.empty() ? std::string::npos : localPart.find(recipientDelimiter_);
    return cut == std::string::npos ? nullptr : find(localPart.substr(0, cut));
}

bool PostboxDirectory::setDefault(Postbox* postbox)
{
    if (postbox == nullptr)
        return false;
    auto it = postboxes_.find(postboxNameKey(postbox->name()));
    if (it == postboxes_.end() || it->second.get() != postbox)
        return false;
    default_ = it->second;
    return true;
}

bool PostboxDirectory::removePostbox(Postbox* postbox)
{
    if (postbox == nullptr || isDefault(postbox) || !postbox->entries().empty())
        return false;
    auto it = postboxes_.find(postboxNameKey(postbox->name()));
    if (it == postboxes_.end() || it->second.get() != postbox)
        return false;
    // Holders of the shared pointer (queued notifications) keep the object alive.
    postboxes_.erase(it);
    // Its IMAP folders go with it.
    MailFolders::remove(postbox->indexPath());
    return true;
}

namespace {

// Removes a mail file unless another opener holds it; a file already gone counts as removed.
bool removeMailFile(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto held = File::open(path, FileAccess::ReadNoLink, FileShare::None, error);
    if (!held)
        return error == FileErrorKind::NotFound;
    return removeFile(path) == FileErrorKind::None;
}

}  // namespace

DeletionCommit PostboxDirectory::beginDeletions(Postbox& postbox, const std::string& mailboxFolder)
{
    DeletionCommit commit;
    commit.postbox_ = &postbox;
    // What IMAP took out while the session served it goes now, like a DELE.
    if (!postbox.unlistAtSessionEnd().empty()) {
        for (auto& entry : postbox.entries())
            if (entry.state == MailEntryState::Present && postbox.unlistAtSessionEnd().count(entry.mailFilePath))
                entry.state = MailEntryState::MarkedDeleted;
        postbox.unlistAtSessionEnd().clear();
    }
    std::unordered_set<const MailEntry*> ofSession;
    for (int n = 1; n <= postbox.sessionCount(); ++n)
        if (const MailEntry* entry = postbox.messageEntry(n); entry && entry->state == MailEntryState::MarkedDeleted)
            ofSession.insert(entry);

    // The mail files this postbox's marks name: only these can go, so only
    // these are counted (a small table, however much mail the directory holds).
    std::unordered_map<std::string_view, std::size_t> listed;
    for (const auto& entry : postbox.entries())
        if (entry.state == MailEntryState::MarkedDeleted)
            listed.emplace(entry.mailFilePath, 0);
    if (listed.empty())
        return commit;

    // How many entries of every postbox, this one included, still list each of them.
    auto count = [&listed](const Postbox& box) {
        for (const auto& entry : box.entries()) {
            if (entry.state == MailEntryState::Deleted)
                continue;
            if (auto it = listed.find(entry.mailFilePath); it != listed.end())
                ++it->second;
        }
    };
    for (const auto& [key, other] : postboxes_)
        count(*other);
    if (auto it = postboxes_.find(postboxNameKey(postbox.name())); it == postboxes_.end() || it->second.get() != &postbox)
        count(postbox);

    for (auto& entry : postbox.entries()) {
        if (entry.state != MailEntryState::MarkedDeleted)
            continue;
        entry.state = MailEntryState::Deleted;
        commit.deleted_.push_back({&entry, ofSession.count(&entry) > 0});
        // A file no entry lists goes, when it is one of the gateway's mail files.
        if (--listed.find(entry.mailFilePath)->second == 0 && isMailFileOf(mailboxFolder, entry.mailFilePath))
            commit.unlisted_.emplace_back(&entry, entry.mailFilePath);
    }
    commit.snapshot_ = postbox.snapshotIndex();
    return commit;
}

void DeletionCommit::carryOut()
{
    if (deleted_.empty())
        return;
    // The index stops naming the files before they go: a crash in between must
    // not leave entries naming files whose numbers later mail may be given.
    try {
        saved_ = snapshot_ && postbox_->writeIndex(std::move(*snapshot_));
        if (!saved_)
            failure_ = snapshot_ ? "the index file cannot be replaced" : "the index is not usable";
    } catch (const FileError& e) {
        failure_ = e.what();
    }
    snapshot_.reset();
    if (!saved_)
        return;
    for (const auto& [entry, path] : unlisted_)
        if (!removeMailFile(path))
            kept_.push_back(entry);
}

void PostboxDirectory::finishDeletions(DeletionCommit& commit, std::optional<IndexSnapshot>& resave)
{
    resave.reset();
    if (commit.deleted_.empty())
        return;
    if (!commit.saved_) {
        // Nothing changed on disk: what the session marked stays listed and
        // is served again; what was left from before stays marked.
        for (const auto& deletion : commit.deleted_)
            deletion.entry->state = deletion.ofSession ? MailEntryState::Present : MailEntryState::MarkedDeleted;
        return;
    }
    if (commit.kept_.empty())
        return;
    // A file that could not go stays listed as MarkedDeleted, and is tried
    // again by a later commit.
    for (MailEntry* entry : commit.kept_)
        entry->state = MailEntryState::MarkedDeleted;
    resave = commit.postbox_->snapshotIndex();
}

bool PostboxDirectory::commitDeletions(Postbox& postbox, const std::string& mailboxFolder)
{
    DeletionCommit commit = beginDeletions(postbox, mailboxFolder);
    if (commit.empty())
        return true;
    commit.carryOut();
    std::optional<IndexSnapshot> resave;
    finishDeletions(commit, resave);
    if (resave) {
        try {
            postbox.writeIndex(std::move(*resave));
        } catch (const FileError&) {
            // the entries set back are still in memory and go out with the next save
        }
    }
    return commit.saved();
}

}  // namespace postbox
