#pragma once
// Every postbox of the gateway, keyed by its upper-cased name, with one default
// postbox that receives the mail naming no known postbox.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/config_store.h"
#include "store/postbox.h"
#include "store/store_defaults.h"

namespace postbox {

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
    // The postbox whose upper-cased name equals the text upper-cased; no trimming.
    std::shared_ptr<Postbox> find(const std::string& name) const;
    const std::shared_ptr<Postbox>& defaultPostbox() const { return default_; }
    bool isDefault(const Postbox* postbox) const { return postbox != nullptr && postbox == default_.get(); }
    bool setDefault(Postbox* postbox);
    // Refuses the default, a postbox not in the directory, and one with any entries.
    bool removePostbox(Postbox* postbox);
    // Every postbox, ordered by key; the directory must not change during a visit.
    const PostboxMap& postboxes() const { return postboxes_; }

    // Applies the postbox's MarkedDeleted entries; removes each mail file no
    // postbox lists any more, and sets an entry back when its file cannot go.
    // The postbox's index is saved before any file is removed; when it cannot
    // be saved, no file is removed and those entries stay MarkedDeleted.
    // True when the index was saved with the deletions applied, so the caller
    // need not save it again.
    bool commitDeletions(Postbox& postbox);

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
};

}  // namespace postbox
