#pragma once
// Adding a postbox by name, as the maintenance dialog and the add-postbox
// subcommand both do it: the name rule, a name not yet taken in any letter
// case, an index file path that can be created, then the new empty postbox.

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
    IndexNotCreatable,  // the index file path cannot be created
    NotCreated,         // the directory refused the postbox
};

struct PostboxAddition {
    AdditionResult result = AdditionResult::NotCreated;
    std::string indexPath;             // set once the name has passed
    std::shared_ptr<Postbox> postbox;  // set when Added
};

// The index file of a new postbox: <mailbox folder>/<name>.box.
std::string newPostboxIndexPath(const std::string& mailboxPath, const std::string& name);

// Adds an empty postbox without password or names. The index path is tried
// first (created, replacing any file of that name, closed and deleted again),
// so the new postbox starts without an index file. Call with the directory lock held.
PostboxAddition addNewPostbox(PostboxDirectory& directory, const std::string& mailboxPath,
                              const std::string& name);

}  // namespace postbox
