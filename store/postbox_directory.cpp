#include "store/postbox_directory.h"

#include <unordered_map>

#include "platform/current_folder.h"
#include "platform/file.h"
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
    if (!password || !fullName || !email || !poFile)
        return false;
    auto postbox = createPostbox(name, verifierFor(*password), *fullName, *email, *poFile);
    if (!postbox)
        return false;
    if (subkey->readText(keys::kDefaultPoBox, keys::kTextCapacity) == std::string(keys::kYes))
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
    auto subkey = usersKey.createSubkey(postbox.name());
    return subkey && subkey->writeText(keys::kPassword, postbox.password()) &&
           subkey->writeText(keys::kFullName, postbox.fullName()) &&
           subkey->writeText(keys::kEmailAddress, postbox.emailAddress()) &&
           subkey->writeText(keys::kPoFile, postbox.indexPath()) &&
           subkey->writeText(keys::kDefaultPoBox, isDefault ? keys::kYes : keys::kNo);
}

bool PostboxDirectory::save(const ConfigKey& usersKey)
{
    {
        ConfigStore::Transaction transaction(usersKey.store());
        if (!transaction.active())
            return false;
        for (const auto& name : usersKey.subkeyNames()) {
            const std::string key = upperCase(name);
            // Subkeys the load skipped stay, unless a postbox of that name replaces them.
            if (skipped_.count(key) && !postboxes_.count(key))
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
    auto [it, inserted] = postboxes_.emplace(upperCase(name), postbox);
    return inserted ? postbox : nullptr;
}

std::shared_ptr<Postbox> PostboxDirectory::find(const std::string& name) const
{
    auto it = postboxes_.find(upperCase(name));
    return it == postboxes_.end() ? nullptr : it->second;
}

bool PostboxDirectory::setDefault(Postbox* postbox)
{
    if (postbox == nullptr)
        return false;
    auto it = postboxes_.find(upperCase(postbox->name()));
    if (it == postboxes_.end() || it->second.get() != postbox)
        return false;
    default_ = it->second;
    return true;
}

bool PostboxDirectory::removePostbox(Postbox* postbox)
{
    if (postbox == nullptr || isDefault(postbox) || !postbox->entries().empty())
        return false;
    auto it = postboxes_.find(upperCase(postbox->name()));
    if (it == postboxes_.end() || it->second.get() != postbox)
        return false;
    // Holders of the shared pointer (queued notifications) keep the object alive.
    postboxes_.erase(it);
    return true;
}

namespace {

// Removes a mail file unless another opener holds it; a file already gone counts as removed.
bool removeMailFile(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto held = File::open(path, FileAccess::Read, FileShare::None, error);
    if (!held)
        return error == FileErrorKind::NotFound;
    return removeFile(path) == FileErrorKind::None;
}

}  // namespace

void PostboxDirectory::commitDeletions(Postbox& postbox)
{
    bool anyMarked = false;
    for (const auto& entry : postbox.entries())
        anyMarked = anyMarked || entry.state == MailEntryState::MarkedDeleted;
    if (!anyMarked)
        return;

    // How many entries of every postbox still list each mail file, counted once.
    std::unordered_map<std::string, std::size_t> listed;
    for (const auto& [key, other] : postboxes_)
        for (const auto& entry : other->entries())
            if (entry.state != MailEntryState::Deleted)
                ++listed[entry.mailFilePath];
    if (!postboxes_.count(upperCase(postbox.name())))
        for (const auto& entry : postbox.entries())
            if (entry.state != MailEntryState::Deleted)
                ++listed[entry.mailFilePath];

    for (auto& entry : postbox.entries()) {
        if (entry.state != MailEntryState::MarkedDeleted)
            continue;
        entry.state = MailEntryState::Deleted;
        std::size_t& count = listed[entry.mailFilePath];
        --count;
        if (count == 0 && !removeMailFile(entry.mailFilePath)) {
            entry.state = MailEntryState::MarkedDeleted;
            ++count;
        }
    }
}

}  // namespace postbox
