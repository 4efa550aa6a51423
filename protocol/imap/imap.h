#pragma once
// The IMAP server: the listener thread (plain port with STARTTLS, and the
// port where TLS comes first) and the sessions it serves.

#include "protocol/connection.h"

namespace postbox {

class ServerContext;

// After a crash IMAP may have taken mail out of INBOX (moved or expunged it)
// that an index still lists: it leaves the index before POP3 can list it
// again. Runs before the servers start.
void recoverImapFolders(ServerContext& context);

// Thread entry: serves until the IMAP stop event.
int ImapServerThread(ServerContext& context);

// Runs one connection's dialogue on an accepted connection.
void serveImapConnection(int socket, ServerContext& context, const SessionTls& tls = {});

}  // namespace postbox
