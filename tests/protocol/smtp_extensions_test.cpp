// The SMTP extensions over real sessions on a socket pair: EHLO's lines with
// and without TLS, MAIL's parameters, pipelined groups however the client's
// bytes are split, and STARTTLS dropping what came before the handshake.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "protocol/smtp/smtp_mail_from.h"
#include "session_harness.h"

using namespace postbox;
using postbox::testing::Dialogue;
using postbox::testing::SessionGateway;

namespace {

// The whole greeting is one line, so a client that has sent nothing yet can take exactly it with
// readUntil("\r\n"). It is the same text on a plain socket and on an implicit TLS one.
constexpr const char* kGreeting = "220 WENDMOOR Simple Mail Transfer Service Ready\r\n";

// Builds the exact EHLO reply. In a multi-line SMTP reply each line but the last has a hyphen
// after the code, so the SIZE line changes form with what follows it: "250 SIZE 67108864" ends the
// reply without TLS, "250-SIZE 67108864" is followed by "250 STARTTLS" with it. The default size
// is the limit a gateway announces when the test leaves maxMessageSize alone.
std::string ehloReply(bool startTls, const std::string& size = "67108864")
{
    std::string text = "250-WENDMOOR Simple Mail Transfer Service\r\n250-PIPELINING\r\n250-8BITMIME\r\n";
    text += (startTls ? "250-SIZE " : "250 SIZE ") + size + "\r\n";
    if (startTls)
        text += "250 STARTTLS\r\n";
    return text;
}

TEST(MailFromParameters, PathAndParameters)
{
    using Status = MailFrom::Status;
    // One MAIL argument, as it stands behind "MAIL FROM:", and what parsing must make of it. For
    // rows that are not Ok only the status is compared; their sender and size are not checked.
    struct Case {
        const char* argument;
        Status status;
        const char* sender;
        long long size;  // -1: none
    };
    const Case cases[] = {
        {"<a@b.example>", Status::Ok, "<a@b.example>", -1},
        {" <a@b.example>", Status::Ok, " <a@b.example>", -1},  // kept as a client without parameters sends it
        {"<a@b.example> ", Status::Ok, "<a@b.example> ", -1},
        {"<a@b.example> SIZE=1234", Status::Ok, "<a@b.example>", 1234},
        {"<a@b.example> size=10 body=8bitmime", Status::Ok, "<a@b.example>", 10},
        {"<a@b.example>  BODY=7BIT  SIZE=0", Status::Ok, "<a@b.example>", 0},
        {"<> SIZE=5", Status::Ok, "<>", 5},
        {"<a@b.example> SIZE=", Status::BadSyntax, "<a@b.example>", -1},
        {"<a@b.example> SIZE=12x", Status::BadSyntax, "<a@b.example>", -1},
        {"<a@b.example> SIZE=-1", Status::BadSyntax, "<a@b.example>", -1},
        {"<a@b.example> SIZE=99999999999999999999999", Status::BadSyntax, "<a@b.example>", -1},
        {"<a@b.example> BODY=BINARYMIME", Status::BadSyntax, "<a@b.example>", -1},
        {"<a@b.example> SIZE=10 SIZE=20", Status::BadSyntax, "<a@b.example>", -1},  // each at most once
        {"<a@b.example> BODY=7BIT BODY=7BIT", Status::BadSyntax, "<a@b.example>", -1},
        {"<a@b.example> SMTPUTF8", Status::Unknown, "<a@b.example>", -1},
        {"a@b.example SIZE=10", Status::Ok, "a@b.example SIZE=10", -1},  // no path in brackets: as before
        {"<a@b.example>SIZE=10", Status::Ok, "<a@b.example>SIZE=10", -1},
        {"<a@b.example", Status::Ok, "<a@b.example", -1},
    };
    for (const auto& c : cases) {
        const MailFrom from = parseMailFrom(c.argument);
        EXPECT_EQ(from.status, c.status) << c.argument;
        if (c.status == Status::Ok) {
            EXPECT_EQ(from.sender, c.sender) << c.argument;
            // An absent size is mapped to -1 so that it differs from a declared zero: "BODY=7BIT
            // SIZE=0" must give 0, not -1.
            EXPECT_EQ(from.size ? static_cast<long long>(*from.size) : -1, c.size) << c.argument;
        }
    }
}

TEST(Ehlo, LinesWithAndWithoutTls)
{
    {
        SessionGateway gateway(false);
        Dialogue client(gateway, Dialogue::Protocol::Smtp);
        EXPECT_EQ(client.readUntil("\r\n"), kGreeting);
        client.send("EHLO client.example\r\n");
        // Waits for the reply's last line, not just for a line end: readUntil() stops as soon as
        // the received text ends with its argument, which "\r\n" would already satisfy after a
        // part of the reply.
        EXPECT_EQ(client.readUntil("250 SIZE 67108864\r\n"), ehloReply(false));
        // HELO keeps its own reply.
        client.send("HELO client.example\r\nQUIT\r\n");
        EXPECT_EQ(client.readAll(), "250 WENDMOOR Simple Mail Transfer Service\r\n221 OK\r\n");
    }
    {
        ServiceOptions options = SessionGateway::quickOptions();
        options.maxMessageSize = 0;  // no limit: SIZE 0
        SessionGateway gateway(true, options);
        Dialogue client(gateway, Dialogue::Protocol::Smtp);
        EXPECT_EQ(client.readUntil("\r\n"), kGreeting);
        client.send("ehlo client.example\r\n");
        EXPECT_EQ(client.readUntil("250 STARTTLS\r\n"), ehloReply(true, "0"));
        client.send("STARTTLS\r\n");
        EXPECT_EQ(client.readUntil("\r\n"), "220 Ready to start TLS\r\n");
        // The 220 line has to be read before this call. The handshake takes over the socket, and a
        // plain line still waiting there would be read as a broken TLS record. From here on send()
        // and the reads go through TLS.
        client.handshake();
        // Encrypted now: STARTTLS is no longer offered, nor taken.
        client.send("EHLO client.example\r\nSTARTTLS\r\nQUIT\r\n");
        // The text starts directly with the EHLO reply, so the session sends no second greeting
        // after the handshake. SIZE is now the last line because STARTTLS is gone from the list.
        EXPECT_EQ(client.readAll(), ehloReply(false, "0") + "503 TLS already active\r\n221 OK\r\n");
    }
}

TEST(Ehlo, StartTlsRefusals)
{
    // Without a certificate STARTTLS is answered like an unknown verb, not with a reply of its
    // own.
    SessionGateway plain(false);
    Dialogue withoutTls(plain, Dialogue::Protocol::Smtp);
    withoutTls.readUntil("\r\n");
    withoutTls.send("STARTTLS\r\nQUIT\r\n");
    EXPECT_EQ(withoutTls.readAll(), "500 Command not understood\r\n221 OK\r\n");

    SessionGateway gateway(true);
    Dialogue client(gateway, Dialogue::Protocol::Smtp);
    client.readUntil("\r\n");
    // A STARTTLS with an argument must leave the session in plain text, or the two commands behind
    // it would never be answered. STARTX checks that sharing the first letters with STARTTLS is
    // not enough.
    client.send("STARTTLS now\r\nSTARTX\r\nQUIT\r\n");
    EXPECT_EQ(client.readAll(),
              "501 Syntax error (no parameters allowed)\r\n500 Command not understood\r\n221 OK\r\n");
}

TEST(MailParameters, SizeOverTheLimitIsRefusedAtMailAndTheSenderHasNoParameters)
{
    ServiceOptions options = SessionGateway::quickOptions();
    // The limit is inclusive: with 1000, a declared SIZE=1001 gets 552 before any data is sent,
    // and SIZE=1000 passes.
    options.maxMessageSize = 1000;
    SessionGateway gateway(false, options);
    Dialogue client(gateway, Dialogue::Protocol::Smtp);
    client.readUntil("\r\n");
    client.send("MAIL FROM:<big@far.example> SIZE=1001\r\n");
    EXPECT_EQ(client.readUntil("\r\n"), "552 Message too large\r\n");
    client.send("MAIL FROM:<a@far.example> SIZE=1000 BODY=8BITMIME\r\n");
    EXPECT_EQ(client.readUntil("\r\n"), "250 Mail from <a@far.example> OK\r\n");
    // A bad value of a known parameter gives 501, an unknown parameter 555. Both follow an
    // accepted MAIL, and the next valid MAIL must be taken without a RSET in between.
    client.send("MAIL FROM:<a@far.example> SIZE=ten\r\nMAIL FROM:<a@far.example> FOO=1\r\n");
    EXPECT_EQ(client.readUntil("555 Parameters not recognized\r\n"),
              "501 Syntax error in parameters\r\n555 Parameters not recognized\r\n");
    client.send("MAIL FROM:<a@far.example> SIZE=10 BODY=8BITMIME\r\nRCPT TO:<sales@here>\r\nDATA\r\n");
    EXPECT_EQ(client.readUntil("354 Ready to receive data\r\n"),
              "250 Mail from <a@far.example> OK\r\n250 User <sales@here> known here\r\n"
              "354 Ready to receive data\r\n");
    // The header holds a two-byte UTF-8 letter, the body single bytes above 127 that are not valid
    // UTF-8. Only acceptance is checked here, not the stored bytes.
    client.send("Subject: caf\xc3\xa9\r\n\r\n\xe9t\xe9\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(client.readAll(), "250 OK\r\n221 OK\r\n");

    DirectoryGuard guard(gateway.context());
    const auto sales = guard->find("sales");
    ASSERT_EQ(sales->entries().size(), 1u);
    EXPECT_EQ(sales->entries().front().sender, "<a@far.example>");
}

// A client that pipelines finds its MAIL refused only with the replies: the
// RCPT and DATA sent with it must not make an empty message of the "." it then sends.
TEST(MailParameters, RecipientsAndDataAfterARefusedMailAreRefused)
{
    ServiceOptions options = SessionGateway::quickOptions();
    options.maxMessageSize = 1000;
    SessionGateway gateway(false, options);
    // All three refusals run against one gateway, so the checks after the loop cover whatever any
    // of them left behind.
    for (const std::string mail : {"MAIL FROM:<big@far.example> SIZE=5000", "MAIL FROM:<a@far.example> FOO=1",
                                   "MAIL FROM:<a@far.example> SIZE=ten"}) {
        SCOPED_TRACE(mail);
        Dialogue client(gateway, Dialogue::Protocol::Smtp);
        client.readUntil("\r\n");
        // After the refused MAIL, RCPT and DATA get 503, and the "." is then read as a command and
        // gets 500. RSET ends that state: the last RCPT is accepted although no new MAIL came, so
        // the 503 comes from the refusal and not from a missing MAIL.
        client.send(mail + "\r\nRCPT TO:<sales@here>\r\nDATA\r\n.\r\nRSET\r\nRCPT TO:<sales@here>\r\nQUIT\r\n");
        const std::string replies = client.readAll();
        // Cuts off the first line, the reply to MAIL itself, because it differs between the three
        // cases; the rest must be identical.
        EXPECT_EQ(replies.substr(replies.find("\r\n") + 2),
                  "503 Bad sequence of commands\r\n503 Bad sequence of commands\r\n500 Command not understood\r\n"
                  "250 OK\r\n250 User <sales@here> known here\r\n221 OK\r\n");
    }
    DirectoryGuard guard(gateway.context());
    EXPECT_TRUE(guard->find("sales")->entries().empty());
    for (const auto& file : std::filesystem::directory_iterator(gateway.folder()))
        EXPECT_NE(file.path().extension(), ".pof") << file.path();
}

// A pipelined group, however the client's bytes happen to be split, gets the
// replies of the group sent whole; and a client that sends ahead gets the
// replies up to DATA's together.
TEST(Pipelining, GroupsSplitAtEveryByteGiveTheSameReplies)
{
    // The group ends with DATA because the client must see the 354 before it sends the message.
    const std::string group =
        "EHLO c.example\r\nMAIL FROM:<p@far.example> SIZE=40\r\nRCPT TO:<sales@here>\r\nRCPT TO:<nobody@here>\r\n"
        "DATA\r\n";
    const std::string data = "Subject: pipelined\r\n\r\nbody\r\n.\r\nNOOP\r\nQUIT\r\n";
    const std::string toData = ehloReply(false) +
                               "250 Mail from <p@far.example> OK\r\n250 User <sales@here> known here\r\n"
                               "250 User <nobody@here> known here\r\n354 Ready to receive data\r\n";
    const std::string afterData = "250 OK\r\n250 OK\r\n221 OK\r\n";

    SessionGateway gateway(false);
    {
        Dialogue whole(gateway, Dialogue::Protocol::Smtp);
        whole.send(group);  // before the greeting is read: the session finds the whole group at once
        // The greeting and the group's replies may come in one read.
        EXPECT_EQ(whole.readUntil("354 Ready to receive data\r\n"), kGreeting + toData);
        whole.send(data);
        EXPECT_EQ(whole.readAll(), afterData);
    }
    const std::string all = group + data;
    // Starts at 1 and stops before the full size, so the text is always cut inside. Each round is
    // a new session that delivers one message to the same gateway.
    for (std::size_t split = 1; split < all.size(); ++split) {
        Dialogue client(gateway, Dialogue::Protocol::Smtp);
        client.readUntil("\r\n");
        std::string replies;
        if (split < group.size()) {
            // Waiting until the session has taken the first part is what makes the split real;
            // otherwise both parts could lie in the socket together and be read as one.
            client.sendAndWaitTaken(all.substr(0, split));
            client.send(group.substr(split));
            replies = client.readUntil("354 Ready to receive data\r\n");
            client.send(data);
        } else {
            client.send(group);
            replies = client.readUntil("354 Ready to receive data\r\n");
            // The cut lies in the message part, so only its offset there counts: three bytes past
            // the group, "Sub" goes first and "ject: pipelined" starts the rest. At exactly the
            // group's size the first part is empty and the data goes whole.
            client.sendAndWaitTaken(all.substr(group.size(), split - group.size()));
            client.send(all.substr(split));
        }
        replies += client.readAll();
        // Stops at the first failing split, since a broken session could cost a ten-second wait in
        // every later round.
        ASSERT_EQ(replies, toData + afterData) << "split after byte " << split;
    }
    DirectoryGuard guard(gateway.context());
    // The loop runs all.size() - 1 times and the dialogue sent whole adds one, so each session
    // must have stored its message exactly once.
    EXPECT_EQ(guard->find("sales")->entries().size(), all.size());
}

// A client that sends ahead gets the replies to its group in one send, and
// one that waits for each reply gets each at once.
TEST(Pipelining, RepliesToAGroupGoOutInOneSend)
{
    SessionGateway gateway(false);
    Dialogue client(gateway, Dialogue::Protocol::Smtp, false, SOCK_SEQPACKET);
    EXPECT_EQ(client.readSend(), kGreeting);
    client.send("EHLO c.example\r\n");
    EXPECT_EQ(client.readSend(), ehloReply(false));
    // If the session sent each reply as it was made, the next readSend() would return only the
    // line for MAIL.
    client.send("MAIL FROM:<p@far.example>\r\nRCPT TO:<sales@here>\r\nRCPT TO:<anyone@here>\r\nDATA\r\n");
    EXPECT_EQ(client.readSend(),
              "250 Mail from <p@far.example> OK\r\n250 User <sales@here> known here\r\n"
              "250 User <anyone@here> known here\r\n354 Ready to receive data\r\n");
    client.send("Subject: together\r\n\r\nbody\r\n.\r\nRSET\r\nNOOP\r\n");
    EXPECT_EQ(client.readSend(), "250 OK\r\n250 OK\r\n250 OK\r\n");
    // A lone command has nothing behind it to wait for. A reply held back here would make
    // readSend() come back empty after ten seconds.
    client.send("NOOP\r\n");
    EXPECT_EQ(client.readSend(), "250 OK\r\n");
    client.send("QUIT\r\n");
    EXPECT_EQ(client.readSend(), "221 OK\r\n");
}

// What a client sends behind STARTTLS in the same segment is dropped, never
// taken as commands of the encrypted session.
TEST(StartTls, BytesBehindTheCommandAreDiscarded)
{
    SessionGateway gateway(true);
    Dialogue client(gateway, Dialogue::Protocol::Smtp);
    client.readUntil("\r\n");
    // One send puts the last two commands right behind STARTTLS, where the session can already
    // have read them when it starts TLS.
    client.send("EHLO c.example\r\nMAIL FROM:<before@far.example>\r\nSTARTTLS\r\nMAIL FROM:<injected@far.example>\r\n"
                "RCPT TO:<sales@here>\r\n");
    EXPECT_EQ(client.readUntil("220 Ready to start TLS\r\n"),
              ehloReply(true) + "250 Mail from <before@far.example> OK\r\n220 Ready to start TLS\r\n");
    client.handshake();
    // The session starts again: no sender, no recipient from before.
    client.send("DATA\r\n");
    EXPECT_EQ(client.readUntil("354 Ready to receive data\r\n"), "354 Ready to receive data\r\n");
    client.send("after\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(client.readAll(), "250 OK\r\n221 OK\r\n");
    DirectoryGuard guard(gateway.context());
    // Had the discarded RCPT been taken, the message would lie in "sales". With no recipient it
    // goes to the default postbox, and the empty sender shows that neither MAIL survived.
    EXPECT_TRUE(guard->find("sales")->entries().empty());
    ASSERT_EQ(guard->defaultPostbox()->entries().size(), 1u);
    EXPECT_EQ(guard->defaultPostbox()->entries().front().sender, "");
}

TEST(StartTls, ImplicitPortHandshakesBeforeTheGreeting)
{
    SessionGateway gateway(true);
    // The constructor completes the handshake before it returns, so even the greeting is read
    // through TLS.
    Dialogue client(gateway, Dialogue::Protocol::Smtp, true);
    EXPECT_EQ(client.readUntil("\r\n"), kGreeting);
    client.send("EHLO c.example\r\nQUIT\r\n");
    // The gateway has a certificate, yet STARTTLS is missing from the list because the session is
    // encrypted from its start.
    EXPECT_EQ(client.readAll(), ehloReply(false) + "221 OK\r\n");
}

}  // namespace
