#include "shell/load_problems.h"

#include "store/postbox_directory.h"

namespace postbox {

std::vector<std::string> loadProblems(const PostboxDirectory& directory, const std::string& message)
{
    std::vector<std::string> lines;
    if (!message.empty())
        lines.push_back(message);
    for (const auto& name : directory.skippedSubkeys())
        lines.push_back("the postbox entry " + name + " could not be loaded; it is kept as it is");
    for (const auto& [key, postbox] : directory.postboxes())
        if (!postbox->indexUsable())
            lines.push_back("the index file " + postbox->indexPath() + " of postbox " + postbox->name() +
                            " is damaged or locked; the postbox takes no new mail");
    return lines;
}

}  // namespace postbox
