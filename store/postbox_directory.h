#pragma once
// Every postbox of the gateway, keyed by its name as postboxNameKey folds it,
// with one default postbox that receives the mail naming no known postbox.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/config_store.h"
#include "store/postbox.h"
#include "store/store_defaults.h"

namespace postbox {

// A session's deletions in three steps, so that the directory lock is held for
// the steps in memory only: begun under the lock (the marks become deletions
// and the index content is taken), carried out without it (the index written,
// then the mail files no entry lists removed), finished under it again (what
// could not be done is set back).
class DeletionCommit {
public:
    DeletionCommit() = default;
    DeletionCommit(DeletionCommit&&) = default;
    DeletionCommit& operator=(DeletionCommit&&) = default;

    // Nothing to apply: nothing is written.
    bool empty() const { return deleted_.empty(); }
    void carryOut();
    // After carryOut: whether the index was saved with the deletions applied.
    bool saved() const { return saved_; }
    // Why it was not: the failure's text.
    const std::string& failure() const { return failure_; }

private:
    friend class PostboxDirectory;
    struct Deletion {
        MailEntry* entry;
        bool ofSession;  // marked by the session that ends, not left from an earlier one
    };
    Postbox* postbox_ = nullptr;
    std::vector<Deletion> deleted_;
    std::vector<std::pair<MailEntry*, std::string>> unlisted_;  // whose mail file goes
    std::optional<IndexSnapshot> snapshot_;
    bool saved_ = false;
    std::string failure_;
    std::vector<MailEntry*> kept_;  // whose mail file could not be removed
};

class PostboxDirectory {
public:
    using PostboxMap = std::map<std::string, std::shared_ptr<Postbox>>;

    // Rebuilds the directory from the Users key. A subkey that cannot be loaded
    // is skipped and kept as it is by the next save; the result is false when
    // anything was skipped or the default postbox could not be made.
    bool load(const ConfigKey& usersKey, const StoreDefaults& defaults);
    // Replaces the Users key's subkeys by the postboxes, all or nothing, then
    // rewrites every postbox's index file.
    bool save(const ConfigKey& usersKey);

    // The new postbox, or none when the name is taken (any case).
    std::shared_ptr<Postbox> createPostbox(const std::string& name, const std::string& password,
                                           const std::string& fullName, const std::string& emailAddress,
                                           const std::string& indexPath);
    // The postbox whose name equals the text but for case (postboxNameKey); no trimming.
    std::shared_ptr<Postbox> find(const std::string& name) const;
    // The postbox a recipient's local part names: the whole of it, else (with
    // a delimiter) the part before the delimiter's first place ("fred+news": fred).
    std::shared_ptr<Postbox> findRecipient(const std::string& localPart) const;
    // The delimiter of findRecipient; empty: the whole local part only.
    void setRecipientDelimiter(std::string delimiter) { recipientDelimiter_ = std::move(delimiter); }
    const std::shared_ptr<Postbox>& defaultPostbox() const { return default_; }
    bool isDefault(const Postbox* postbox) const { return postbox != nullptr && postbox == default_.get(); }
    bool setDefault(Postbox* postbox);
    // Refuses the default, a postbox not in the directory, and one with any entries.
    bool removePostbox(Postbox* postbox);
    // Every postbox, ordered by key; the directory must not change during a visit.
    const PostboxMap& postboxes() const { return postboxes_; }

    // Applies the postbox's MarkedDeleted entries; removes each mail file no
    // postbox lists any more (only the mail files of mailboxFolder: an entry
    // naming another file goes without it), and sets an entry back when its
    // file cannot go. The postbox's index is saved before any file is removed;
    // when it cannot be saved, no file is removed and the entries the session
    // marked are Present again. True when the index was saved with the
    // deletions applied (or there were none). The lock is held throughout.
    bool commitDeletions(Postbox& postbox, const std::string& mailboxFolder);
    // The same in its three steps (see DeletionCommit): begin and finish with
    // the directory lock held, DeletionCommit::carryOut between them without.
    // finish leaves in resave the index content to write, without the lock,
    // when entries were set back after the index was saved.
    DeletionCommit beginDeletions(Postbox& postbox, const std::string& mailboxFolder);
    void finishDeletions(DeletionCommit& commit, std::optional<IndexSnapshot>& resave);

    // Subkey names the last load skipped.
    const std::set<std::string>& skippedSubkeys() const { return skipped_; }
    // Why the last load could not make the default postbox, or the last save
    // failed, when a value was too long to be stored; empty otherwise.
    const std::string& problem() const { return problem_; }

private:
    bool loadSubkey(const ConfigKey& usersKey, const std::string& name);
    bool createDefaultPostbox(const ConfigKey& usersKey, const StoreDefaults& defaults);
    bool writeSubkey(const ConfigKey& usersKey, const Postbox& postbox, bool isDefault);

    PostboxMap postboxes_;
    std::shared_ptr<Postbox> default_;
    std::set<std::string> skipped_;  // upper-cased subkey names
    std::string problem_;
    std::string recipientDelimiter_ = "+";
};

}  // namespace postbox
