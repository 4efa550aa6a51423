#pragma once
// The POP3 server: the listener thread, the authorization state and the
// transaction state of one session.

#include <memory>

#include "protocol/connection.h"
#include "protocol/line_channel.h"

namespace postbox {

class Postbox;
class ServerContext;

// Thread entry: listens on the POP3 port (and the POP3-over-TLS port when one
// is set) and serves the sessions.
int Pop3ServerThread(ServerContext& context);

// Runs one connection's dialogue on an accepted connection; an error raised
// inside it is logged and answered with a refusal.
void servePop3Connection(int socket, ServerContext& context, const SessionTls& tls = {});

// The reply to CAPA: the capability list, with STLS when offerTls.
std::string capabilityList(bool offerTls);

enum class TransactionEnd { Quit, Failed };

// Serves the transaction state on a postbox whose session is open. It takes
// the directory lock for each command's store step, and never while it waits
// for the client or sends. It does not answer QUIT: the caller does, once the
// deletions are applied.
TransactionEnd pop3Transaction(Transport& transport, LineChannel& channel, Postbox& postbox, ServerContext& context);

// Reads a message number: leading white space, an optional sign, digits; none gives 0.
long long parseMessageNumber(const std::string& text);

// Reads a command line, logging a time-out or an over-long line (which gets
// its reply); a line holding a line break or a zero byte gets "-ERR Syntax
// error" and the next line is read. False also once shutdown begins.
bool readPop3Command(Transport& transport, LineChannel& channel, ServerContext& context, std::string& line);

}  // namespace postbox
