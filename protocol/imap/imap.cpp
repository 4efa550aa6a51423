// The IMAP listener.

#include "protocol/imap/imap.h"

#include <exception>
#include <vector>

#include "core/server_context.h"
#include "platform/socket.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_session.h"
#include "protocol/listener.h"
#include "protocol/serve_connection.h"
#include "protocol/server_tls.h"

namespace postbox {

using namespace imap;

void recoverImapFolders(ServerContext& context)
{
    // Filled under the directory guard and used after it is released, so the slow folder work does
    // not hold the directory. The shared pointers keep each postbox alive meanwhile.
    std::vector<std::shared_ptr<Postbox>> postboxes;
    {
        DirectoryGuard guard(context);
        for (const auto& [key, postbox] : guard->postboxes())
            if (MailFolders::exists(postbox->indexPath()))
                postboxes.push_back(postbox);
    }
    for (const auto& postbox : postboxes) {
        // Caught per postbox, so one with damaged state is logged and the rest are still
        // recovered.
        try {
            ImapMailbox::of(postbox)->syncInbox(context, true);
        } catch (const std::exception&) {
            context.log(kLogStateFailed + postbox->name());
        }
    }
}

int ImapServerThread(ServerContext& context)
{
    // With both ports off no listener runs, so the start report and the done event are given here
    // for whoever waits on them.
    if (context.options().imapPort == 0 && context.options().imapsPort == 0) {
        context.listening.report(true);
        context.ImapDoneEvent.set();
        return 0;
    }
    SessionTls tls{serverTlsContext(context, kLogTlsUnavailable), false};
    // Without a TLS context the port is passed as 0, the value that means off.
    const std::uint16_t tlsPort = tls.context ? context.options().imapsPort : 0;
    ListenerSpec spec{context.options().imapPort, tlsPort, context.ImapStopEvent, context.ImapDoneEvent, "IMAP",
                      kLogSocketsFailed, kLogCritical, kBusy, [&context, &tls](Socket& connection, bool implicit) {
                          setSendTimeout(connection.fd(), kSendStall);
                          // Each session gets its own share of the context, and the flag for the
                          // port it came in on.
                          serveImapConnection(connection.fd(), context, SessionTls{tls.context, implicit});
                      }};
    spec.quietShare = true;
    runListener(context, spec);
    return 0;
}

void serveImapConnection(int socket, ServerContext& context, const SessionTls& tls)
{
    serveConnection<ImapSession>(socket, context, tls, kLogSessionError);
}

}  // namespace postbox
