// SEARCH and UID SEARCH.

#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_session.h"

namespace postbox {

void ImapSession::search(const std::string& tag, ImapArgs&, bool)
{
    no(tag, "not yet");
}

}  // namespace postbox
