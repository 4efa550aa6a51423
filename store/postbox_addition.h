#pragma once
// Adding a postbox by name, as the maintenance dialog and the add-postbox
// subcommand both do it: the name rule, a name not yet taken in any letter
// case, the index file path, then the new postbox. An index file left by a
// postbox of that name (a reinstall keeps them) is taken over with its entries;
// one that cannot be read is set aside under a new name. Nothing is truncated.

#include <memory>
#include <string>

#include "store/postbox_directory.h"

namespace postbox {

inline constexpr const char* kPostboxExists = "Post Box Already Exists";
inline constexpr const char* kIndexCreateFailed = "Failed to create postbox file ";

enum class AdditionResult {
    Added,
    BadName,            // the name breaks isAcceptablePostboxName
    NameTaken,          // a postbox of that name exists, letter case ignored
    IndexNotCreatable,  // the index file path can neither be created nor taken over
    NotCreated,         // the directory refused the postbox
};

// What was found at the index file's path.
enum class ExistingIndex {
    None,       // nothing: the postbox starts empty
    TakenOver,  // an index that loads: the postbox lists its entries
    SetAside,   // something that does not load as an index: renamed to setAsidePath
};

struct PostboxAddition {
    AdditionResult result = AdditionResult::NotCreated;
    std::string indexPath;             // set once the name has passed
    ExistingIndex existing = ExistingIndex::None;
    std::string setAsidePath;          // set when SetAside
    std::shared_ptr<Postbox> postbox;  // set when Added
};

// The index file of a new postbox: <mailbox folder>/<name>.box.
std::string newPostboxIndexPath(const std::string& mailboxPath, const std::string& name);

// Adds a postbox without password or names. The index path is probed with an
// exclusive create that follows no link (the file made is removed again); a
// regular file already there that loads as an index is taken over, anything
// else there is renamed to <path>.unreadable-N (its log with it) and the
// postbox starts empty. An index that another opener holds is left alone and
// refused. Call with the directory lock held.
PostboxAddition addNewPostbox(PostboxDirectory& directory, const std::string& mailboxPath,
                              const std::string& name);

// One sentence for the user about an existing index file the addition found;
// empty when there was none.
std::string existingIndexNote(const PostboxAddition& addition);

}  // namespace postbox
