#pragma once
// The SMTP receiver: the listener thread and the per-connection dialogue.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "protocol/connection.h"
#include "protocol/line_channel.h"

namespace postbox {

class ServerContext;

// Thread entry: listens on the SMTP port (and the SMTP-over-TLS port when one
// is set) and serves the sessions.
int SmtpServerThread(ServerContext& context);

// Runs one session on an accepted connection; an error raised inside it is
// logged and answered with a refusal.
void serveSmtpConnection(int socket, ServerContext& context, const SessionTls& tls = {});

class SmtpSession {
public:
    SmtpSession(int socket, ServerContext& context, const SessionTls& tls = {});
    // Runs the dialogue until it ends; true when it ended by QUIT.
    bool run();
    // After an error raised inside run: the refusal, sent at once.
    void refuseAfterError();

private:
    enum class Next { Continue, End, Quit };
    using Handler = Next (SmtpSession::*)(const std::string& line);
    struct Command {
        const char* verb;
        Handler handler;
    };
    static const Command kCommands[];

    Next onHelo(const std::string& line);
    Next onEhlo(const std::string& line);
    Next onStartTls(const std::string& line);
    Next onMail(const std::string& line);
    Next onRcpt(const std::string& line);
    Next onRset(const std::string& line);
    Next onVrfy(const std::string& line);
    Next onHelp(const std::string& line);
    Next onNoop(const std::string& line);
    Next onQuit(const std::string& line);
    Next onTurn(const std::string& line);
    Next onData(const std::string& line);
    Next onUnknown(const std::string& line);

    // The DATA command (smtp_data.cpp), its message stored by MailDelivery.
    Next receiveMessage();
    Next refuseData();
    // Queues a reply. Replies wait while the client has already sent its next
    // command line, so that a pipelined group is answered in one send; they go
    // out before the session waits for the client.
    Next reply(std::string_view text);
    // Queues the reply and sends everything queued at once; false when that failed.
    bool replyNow(std::string_view text);
    bool flush();
    bool readCommand(std::string& line);
    // The implicit handshake of the TLS port.
    bool startTls();

    ServerContext& context_;
    Connection connection_;
    bool implicitTls_;
    bool commandSeen_ = false;  // until then the first-command limit applies
    LineChannel channel_{4096};
    std::string pending_;  // replies not sent yet
    std::string sender_;
    std::vector<std::string> recipients_;
    // MAIL was refused for its parameters: the RCPT and DATA a pipelining
    // client sent with it are refused too, until the next MAIL, RSET, HELO or EHLO.
    bool mailRefused_ = false;
    // The client's HELO or EHLO argument, for the Received field.
    std::string helloName_;
    bool extendedHello_ = false;
};

}  // namespace postbox
