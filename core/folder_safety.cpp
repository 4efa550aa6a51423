/*
 * Looks at the mailbox folder first, then at the one holding the store, and words a refusal for
 * the first that others can write into. The folder appears as it stands in the sentence and
 * shell-quoted in the command.
 */
#include "core/folder_safety.h"

#include "platform/file.h"

namespace postbox {

namespace {

// A path as the shell takes it: quoted when it holds anything but plain characters.
std::string shellWord(const std::string& path)
{
    if (!path.empty() && path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+,:@") ==
                             std::string::npos)
        return path;
    std::string quoted = "'";
    for (char c : path) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, \' added and the
        // quoting reopened: a'b becomes 'a'\''b'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string refusal(const std::string& what, const std::string& folder)
{
    return what + " " + folder + " can be written by other users; make it private with: chmod go-w " +
           shellWord(folder);
}

}  // namespace

std::string unsafeFolderRefusal(const std::string& mailboxFolder, const std::string& storePath)
{
    if (!mailboxFolder.empty() && writableByOthers(mailboxFolder))
        return refusal("the mailbox folder", mailboxFolder);
    const std::string storeFolder = folderOf(storePath);
    if (writableByOthers(storeFolder))
        return refusal("the folder of the store,", storeFolder);
    return {};
}

}  // namespace postbox
