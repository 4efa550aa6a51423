#include "store/postbox_addition.h"

#include "platform/file.h"
#include "store/postbox_name.h"
#include "store/store_keys.h"

namespace postbox {

namespace {

// Whether the path can be created for exclusive writing; leaves no file behind.
bool canCreate(const std::string& path)
{
    FileErrorKind error = FileErrorKind::None;
    auto probe = File::open(path, FileAccess::Write, FileShare::None, error);
    if (!probe)
        return false;
    probe.reset();
    removeFile(path);
    return true;
}

}  // namespace

std::string newPostboxIndexPath(const std::string& mailboxPath, const std::string& name)
{
    return joinPath(mailboxPath, name + ".box");
}

PostboxAddition addNewPostbox(PostboxDirectory& directory, const std::string& mailboxPath,
                              const std::string& name)
{
    PostboxAddition addition;
    if (!isAcceptablePostboxName(name)) {
        addition.result = AdditionResult::BadName;
        return addition;
    }
    // find compares the upper-cased names, so this is the check in any letter case.
    if (directory.find(name)) {
        addition.result = AdditionResult::NameTaken;
        return addition;
    }
    addition.indexPath = newPostboxIndexPath(mailboxPath, name);
    // A path longer than a stored text can hold could not be read back.
    if (!keys::fitsTextValue(addition.indexPath) || !canCreate(addition.indexPath)) {
        addition.result = AdditionResult::IndexNotCreatable;
        return addition;
    }
    addition.postbox = directory.createPostbox(name, "", "", "", addition.indexPath);
    addition.result = addition.postbox ? AdditionResult::Added : AdditionResult::NotCreated;
    return addition;
}

}  // namespace postbox
