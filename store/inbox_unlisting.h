#pragma once
// The one way IMAP takes mail out of INBOX, which is the postbox index: the
// entries naming the mail files become deletions committed as a POP3 QUIT
// commits its own, so that a mail file goes when nothing lists it. While a
// POP3 session holds the postbox they wait for its end (it may still serve
// them). Called with the directory lock held.

#include <string>
#include <vector>

namespace postbox {

class Postbox;
class PostboxDirectory;

// Returns the paths the index no longer lists.
std::vector<std::string> unlistFromIndex(PostboxDirectory& directory, Postbox& postbox,
                                         const std::vector<std::string>& paths, const std::string& mailboxFolder);

}  // namespace postbox
