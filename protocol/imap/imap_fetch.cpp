// FETCH and UID FETCH.

#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_session.h"

namespace postbox {

using namespace imap;

void ImapSession::fetch(const std::string& tag, ImapArgs&, bool)
{
    no(tag, "not yet");
}

void ImapSession::search(const std::string& tag, ImapArgs&, bool)
{
    no(tag, "not yet");
}

}  // namespace postbox
