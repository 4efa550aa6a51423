#pragma once
// Where the launchers go: the folder picked in the Programs tree, and inside
// it the new program group when one is named.

#include <string>
#include <vector>

namespace postbox::setup {

struct GroupFolder {
    std::string folder;  // empty when the Programs folder cannot be had
    bool accepted = false;
};

// programsFolder: the Programs folder's path (empty when it cannot be had);
// selection: the names from below the Programs item down to the selected one
// (empty for no selection or the Programs item itself); groupName: the new
// group, or empty for the selected folder itself. A named group is tested by
// creating it and removing it again: a name the file system refuses, or one
// that names a file, is not accepted, nor one with a level "." or ".." (which
// would leave the folder it is made in). A Programs folder that does not exist
// yet is made for the test and removed again with it.
GroupFolder resolveGroupFolder(const std::string& programsFolder, const std::vector<std::string>& selection,
                               const std::string& groupName);

}  // namespace postbox::setup
