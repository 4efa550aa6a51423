// IMAP sessions over a socket pair on a real store: transcripts of exact
// lines, literals fed whole and byte by byte, STARTTLS that drops what came
// before the handshake, the states' command tables, and \Seen from a body.

#include <gtest/gtest.h>

#include <filesystem>

#include "protocol/mail_delivery.h"
#include "session_harness.h"
#include "support/file_size_limit.h"

namespace postbox::testing {
namespace {

// Plays IMAP conversations against a gateway and compares the answers, mostly byte for byte. A
// test opens a Dialogue, reads the greeting first, then sends tagged commands and collects
// everything up to the line that carries the same tag. googletest builds a new fixture for each
// test, so tests share no store, while sessions and loop rounds inside one test do. Mail can also
// be put in through MailDelivery, without an IMAP session.
class ImapSessionTest : public ::testing::Test {
protected:
    // A failed ASSERT here leaves only this helper; the calling test runs on with the failure
    // recorded.
    void deliver(const std::string& message)
    {
        MailDelivery delivery(gateway.context());
        ASSERT_EQ(delivery.begin(), MailDelivery::Start::Ready);
        delivery.file().write(message);
        ASSERT_EQ(delivery.deliver("ann@far.example", {"anyone"}), DeliveryResult::Linked);
    }

    // Sends a tagged command and reads up to its tagged answer.
    static std::string command(Dialogue& client, const std::string& tag, const std::string& text)
    {
        client.send(tag + " " + text + "\r\n");
        return readTagged(client, tag);
    }
    // Returns the untagged lines together with the tagged one, so an exact comparison also proves
    // that nothing else was sent. An empty read ends the loop with whatever had come. Message text
    // is not told apart from answers, so a test body must not hold a line that starts with the tag
    // and a space.
    static std::string readTagged(Dialogue& client, const std::string& tag)
    {
        std::string all;
        for (;;) {
            std::string piece = client.readUntil("\r\n");
            if (piece.empty())
                return all;
            all += piece;
            // Starting at size - 3 skips the line end just read. In "* X\r\na OK\r\n", 11 bytes
            // long, the search starts at 8 and finds the break at 3, so the last line begins at 5.
            // For a lone "\r\n" the subtraction wraps round, the whole string is searched, and the
            // last line is empty.
            const std::size_t lineStart = all.rfind("\r\n", all.size() - 3);
            const std::string last = all.substr(lineStart == std::string::npos ? 0 : lineStart + 2);
            // The space after the tag keeps "a1" from matching an answer to "a10".
            if (last.rfind(tag + " ", 0) == 0)
                return all;
        }
    }

    SessionGateway gateway{true};
};

TEST_F(ImapSessionTest, GreetingCapabilitiesAndTheCommandsOfEachState)
{
    Dialogue client(gateway, Dialogue::Protocol::Imap);
    EXPECT_EQ(client.readUntil("\r\n"),
              "* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE NAMESPACE UNSELECT STARTTLS AUTH=PLAIN] "
              "WENDMOOR IMAP Server Ready\r\n");
    // A known command in the wrong state gets the same answer as the unknown one below.
    EXPECT_EQ(command(client, "a1", "SELECT INBOX"), "a1 BAD Command unknown or not allowed now\r\n");
    EXPECT_EQ(command(client, "a2", "FROB"), "a2 BAD Command unknown or not allowed now\r\n");
    // The failed login leaves the session as it was, so the next one can still succeed.
    EXPECT_EQ(command(client, "a3", "LOGIN anyone"), "a3 BAD Syntax error in arguments\r\n");
    EXPECT_EQ(command(client, "a4", "LOGIN anyone x"),
              "a4 OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR ID ENABLE IDLE NAMESPACE UNSELECT UIDPLUS MOVE "
              "SPECIAL-USE LIST-EXTENDED LIST-STATUS ESEARCH CONDSTORE QRESYNC] Logged in\r\n");
    EXPECT_EQ(command(client, "a5", "LOGIN anyone x"), "a5 BAD Command unknown or not allowed now\r\n");
    EXPECT_EQ(command(client, "a6", "FETCH 1 FLAGS"), "a6 BAD Command unknown or not allowed now\r\n");
    const std::string selected = command(client, "a7", "EXAMINE inbox");
    EXPECT_NE(selected.find("* 0 EXISTS\r\n"), std::string::npos) << selected;
    EXPECT_NE(selected.find("* OK [UIDNEXT 1] "), std::string::npos) << selected;
    EXPECT_NE(selected.find("a7 OK [READ-ONLY] "), std::string::npos) << selected;
    // The same command was refused as not allowed before a folder was selected; now it is allowed,
    // but the folder is empty and has no number 1.
    EXPECT_EQ(command(client, "a8", "FETCH 1 FLAGS"), "a8 BAD Invalid message sequence number\r\n");
    EXPECT_EQ(command(client, "a9", "LOGOUT"), "* BYE Logging out\r\na9 OK completed\r\n");
}

TEST_F(ImapSessionTest, FolderCommandsAnswerEachOutcomeOfTheStore)
{
    Dialogue client(gateway, Dialogue::Protocol::Imap);
    client.readUntil("\r\n");
    command(client, "a", "LOGIN anyone x");
    // The rows run in order in one session and build on each other: "Projects/" creates the folder
    // that "Projects" then collides with, it becomes Done, and Done is deleted near the end.
    // DELETE Drafts is refused because the row before selected it. Moving a row changes later
    // answers.
    const std::pair<const char*, const char*> rows[] = {
        {"CREATE Projects/", "OK completed"},
        {"CREATE Projects", "NO [ALREADYEXISTS] Folder exists"},
        {"CREATE inbox", "NO [ALREADYEXISTS] Folder exists"},
        {"CREATE Bad%Name", "NO [CANNOT] Invalid folder name"},
        {"CREATE /Root", "NO [CANNOT] Invalid folder name"},
        {"CREATE", "BAD Syntax error in arguments"},
        {"CREATE A B", "BAD Syntax error in arguments"},
        {"RENAME Projects Done", "OK completed"},
        {"RENAME Projects Other", "NO [NONEXISTENT] No such folder"},
        {"RENAME Done Trash", "NO [ALREADYEXISTS] Folder exists"},
        {"RENAME Done Bad*", "NO [CANNOT] Invalid folder name"},
        {"RENAME Done", "BAD Syntax error in arguments"},
        {"SUBSCRIBE Done", "OK completed"},
        {"SUBSCRIBE Gone", "NO [NONEXISTENT] No such folder"},
        {"UNSUBSCRIBE Done/", "OK completed"},
        {"UNSUBSCRIBE", "BAD Syntax error in arguments"},
        {"DELETE INBOX", "NO [CANNOT] Not allowed for this folder"},
        {"DELETE Gone", "NO [NONEXISTENT] No such folder"},
        {"DELETE Done/", "OK completed"},
        {"SELECT Drafts", "OK [READ-WRITE] Folder selected"},
        {"DELETE Drafts", "NO [INUSE] Folder is selected"},
        {"DELETE Drafts Trash", "BAD Syntax error in arguments"},
    };
    int n = 0;
    for (const auto& [text, reply] : rows) {
        const std::string tag = "f" + std::to_string(++n);
        const std::string answer = command(client, tag, text);
        // Cutting at the last tag drops untagged lines, such as those SELECT sends, so only the
        // outcome is compared.
        EXPECT_EQ(answer.substr(answer.rfind(tag + " ")), tag + " " + reply + "\r\n") << text;
    }
}

TEST_F(ImapSessionTest, AMoveIntoInboxTheStoreRefusesPartWayMovesNothing)
{
    Dialogue client(gateway, Dialogue::Protocol::Imap);
    client.readUntil("\r\n");
    command(client, "a", "LOGIN anyone x");
    const std::string small = "Subject: small\r\n\r\nx\r\n";
    // 3 << 20 is 3145728 bytes, three times the file size limit of 1 << 20 set below, while the
    // small message stays far under it.
    const std::string large = "Subject: large\r\n\r\n" + std::string(3 << 20, 'y') + "\r\n";
    for (const std::string& message : {small, large}) {
        client.send("b APPEND Archive (\\Flagged) {" + std::to_string(message.size()) + "+}\r\n" + message + "\r\n");
        ASSERT_NE(readTagged(client, "b").find("b OK [APPENDUID "), std::string::npos);
    }
    command(client, "c", "SELECT Archive");
    // The later fetch uses the same tag "x", because the tagged line is part of the compared text.
    const std::string before = command(client, "x", "UID FETCH 1:* (FLAGS RFC822.SIZE)");
    {
        // The first copy fits; the second cannot be written.
        postbox::testing::FileSizeLimit limit(1 << 20);
        EXPECT_EQ(command(client, "e", "UID MOVE 1:2 INBOX"), "e NO [OVERQUOTA] Insufficient system storage\r\n");
    }
    EXPECT_EQ(command(client, "x", "UID FETCH 1:* (FLAGS RFC822.SIZE)"), before);
    // No copy was given a UID either.
    EXPECT_EQ(command(client, "g", "STATUS INBOX (MESSAGES UIDNEXT)"),
              "* STATUS \"INBOX\" (MESSAGES 0 UIDNEXT 1)\r\ng OK completed\r\n");
    {
        // The postbox lists nothing, and the taken-back copy's file is gone.
        DirectoryGuard guard(gateway.context());
        for (const MailEntry& entry : guard->find("anyone")->entries()) {
            EXPECT_EQ(entry.state, MailEntryState::Deleted);
            EXPECT_FALSE(std::filesystem::exists(entry.mailFilePath)) << entry.mailFilePath;
        }
    }
    // With room again the whole move goes through, flags and all (\Recent to
    // this session, the first to select INBOX since).
    EXPECT_NE(command(client, "h", "UID MOVE 1:2 INBOX").find("[COPYUID "), std::string::npos);
    command(client, "i", "SELECT INBOX");
    const std::string moved = command(client, "j", "UID FETCH 1:* (FLAGS)");
    // UIDs 1 and 2 show that the refused move used up no number in INBOX.
    EXPECT_EQ(moved, "* 1 FETCH (UID 1 FLAGS (\\Flagged \\Recent))\r\n* 2 FETCH (UID 2 FLAGS (\\Flagged \\Recent))\r\n"
                     "j OK completed\r\n");
}

TEST_F(ImapSessionTest, AnAppendFedWholeOrByteByByteStoresTheSameMessage)
{
    // The line starting with a period must come back unchanged: a literal is delimited by its byte
    // count, here 42, not by an end line.
    const std::string message = "Subject: t\r\n\r\n.starts with a period\r\nend\r\n";
    for (bool trickle : {false, true}) {
        SCOPED_TRACE(trickle ? "byte by byte" : "whole");
        Dialogue client(gateway, Dialogue::Protocol::Imap);
        client.readUntil("\r\n");
        command(client, "a", "LOGIN anyone x");
        const std::string head = "b APPEND Drafts (\\Draft $Idea) {" + std::to_string(message.size()) + "}\r\n";
        if (trickle)
            for (char c : head)
                client.sendAndWaitTaken(std::string(1, c));
        else
            client.send(head);
        // Without "+" in the braces the client has to wait for this line before it sends the
        // message.
        EXPECT_EQ(client.readUntil("\r\n"), "+ Ready for literal data\r\n");
        // The added line end closes the command; it lies outside the counted bytes and is not
        // stored.
        const std::string rest = message + "\r\n";
        if (trickle)
            for (char c : rest)
                client.sendAndWaitTaken(std::string(1, c));
        else
            client.send(rest);
        EXPECT_NE(readTagged(client, "b").find("b OK [APPENDUID "), std::string::npos);
        // LITERAL+: no continuation is asked for.
        client.send("c APPEND Drafts {" + std::to_string(message.size()) + "+}\r\n" + message + "\r\n");
        EXPECT_NE(readTagged(client, "c").find("c OK [APPENDUID "), std::string::npos);
        command(client, "d", "SELECT Drafts");
        const std::string fetched = command(client, "e", "FETCH 1:* (FLAGS RFC822.SIZE BODY.PEEK[])");
        const std::string literal = "{" + std::to_string(message.size()) + "}\r\n" + message;
        EXPECT_NE(fetched.find("RFC822.SIZE " + std::to_string(message.size()) + " BODY[] " + literal),
                  std::string::npos)
            << fetched;
        // The first session to select the folder is the one told they are new.
        EXPECT_NE(fetched.find("FLAGS ($Idea \\Draft \\Recent)"), std::string::npos) << fetched;
        // Both rounds use the same store, so the folder is emptied here; otherwise 1:* in the
        // second round would also fetch the first round's messages.
        command(client, "f", "STORE 1:* +FLAGS.SILENT (\\Deleted)");
        command(client, "g", "EXPUNGE");
    }
}

TEST_F(ImapSessionTest, ABodyReadWithoutPeekMarksTheMessageSeenForGood)
{
    // The message has no final line end, yet the fetches below expect {6}: the four letters of
    // "text" plus CR LF.
    deliver("Subject: s\r\n\r\ntext");
    {
        Dialogue client(gateway, Dialogue::Protocol::Imap);
        client.readUntil("\r\n");
        command(client, "a", "LOGIN anyone x");
        command(client, "b", "SELECT INBOX");
        EXPECT_EQ(command(client, "c", "FETCH 1 (BODY.PEEK[TEXT])"), "* 1 FETCH (BODY[TEXT] {6}\r\ntext\r\n)\r\nc OK completed\r\n");
        // Reading with PEEK has left \Seen unset.
        EXPECT_EQ(command(client, "d", "FETCH 1 FLAGS"), "* 1 FETCH (FLAGS (\\Recent))\r\nd OK completed\r\n");
        // The changed flags come in the same answer although only the body was asked for.
        EXPECT_EQ(command(client, "e", "UID FETCH 1 BODY[TEXT]"),
                  "* 1 FETCH (UID 1 BODY[TEXT] {6}\r\ntext\r\n FLAGS (\\Recent \\Seen))\r\ne OK completed\r\n");
    }
    // The first client is gone by now, so the flags read next come from what the store kept.
    gateway.restart();
    Dialogue client(gateway, Dialogue::Protocol::Imap);
    client.readUntil("\r\n");
    command(client, "a", "LOGIN anyone x");
    command(client, "b", "SELECT INBOX");
    // \Seen has lasted, while \Recent went to the earlier session.
    EXPECT_EQ(command(client, "c", "UID FETCH 1 FLAGS"), "* 1 FETCH (UID 1 FLAGS (\\Seen))\r\nc OK completed\r\n");
}

TEST_F(ImapSessionTest, WhatCameBeforeTheTlsHandshakeIsNeverTakenAsCommands)
{
    Dialogue client(gateway, Dialogue::Protocol::Imap);
    client.readUntil("\r\n");
    // A command slipped in behind STARTTLS, in the clear.
    client.send("a STARTTLS\r\nb LOGIN anyone x\r\n");
    EXPECT_EQ(client.readUntil("\r\n"), "a OK Begin TLS negotiation now\r\n");
    client.handshake();
    // If the LOGIN sent in the clear had been taken, its "b" answer would stand before this one
    // and break the exact match.
    EXPECT_EQ(command(client, "c", "NOOP"), "c OK completed\r\n");
    // The refusal shows that the session is still not logged in.
    EXPECT_EQ(command(client, "d", "SELECT INBOX"), "d BAD Command unknown or not allowed now\r\n");
    EXPECT_EQ(command(client, "e", "STARTTLS"), "e BAD TLS already active\r\n");
}

}  // namespace
}  // namespace postbox::testing
