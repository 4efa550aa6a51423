/*
 * Takes mail files out of a postbox's index by path: their Present entries are marked,
 * commitDeletions is run, and the entries are then read again to see which paths are gone. During
 * a session the paths are only queued and none is returned.
 */
#include "store/inbox_unlisting.h"

#include <unordered_set>

#include "store/postbox_directory.h"

namespace postbox {

std::vector<std::string> unlistFromIndex(PostboxDirectory& directory, Postbox& postbox,
                                         const std::vector<std::string>& paths, const std::string& mailboxFolder)
{
    if (paths.empty())
        return {};
    if (postbox.inSession()) {
        postbox.unlistAtSessionEnd().insert(paths.begin(), paths.end());
        return {};
    }
    const std::unordered_set<std::string> wanted(paths.begin(), paths.end());
    for (auto& entry : postbox.entries())
        if (entry.state == MailEntryState::Present && wanted.count(entry.mailFilePath))
            entry.state = MailEntryState::MarkedDeleted;
    directory.commitDeletions(postbox, mailboxFolder);
    // Judged by the entries after the commit: a path still named by an entry that is not Deleted
    // is left out, while one that no entry named counts as gone.
    std::unordered_set<std::string> still;
    for (const auto& entry : postbox.entries())
        if (entry.state != MailEntryState::Deleted && wanted.count(entry.mailFilePath))
            still.insert(entry.mailFilePath);
    std::vector<std::string> gone;
    for (const auto& path : paths)
        if (!still.count(path))
            gone.push_back(path);
    return gone;
}

}  // namespace postbox
