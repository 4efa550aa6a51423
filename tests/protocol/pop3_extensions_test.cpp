// The POP3 extensions over real sessions on a socket pair: CAPA in both
// states and after STLS, STLS forgetting what came before it, and UIDL's ids,
// which stay the same across sessions and restarts and change when a mail
// file's name is used again.

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include "protocol/pop3/pop3_unique_id.h"
#include "session_harness.h"
#include "store/postbox.h"

using namespace postbox;
using postbox::testing::Dialogue;
using postbox::testing::SessionGateway;

namespace {

constexpr const char* kGreeting = "+OK WENDMOOR POP3 Server Ready\r\n";

std::string capabilities(bool stls)
{
    return std::string("+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nRESP-CODES\r\nPIPELINING\r\n") +
           (stls ? "STLS\r\n" : "") + "IMPLEMENTATION Wendmoor-Postbox\r\n.\r\n";
}

void writeMailFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Lists a message for a postbox as a delivery does, and saves its index.
void deliver(SessionGateway& gateway, const std::string& postboxName, const std::string& fileName,
             const std::string& bytes, std::int32_t receivedTime, const std::string& sender = "<s@far.example>")
{
    DirectoryGuard guard(gateway.context());
    const std::string path = gateway.folder() + "/" + fileName;
    writeMailFile(path, bytes);
    auto postbox = guard->find(postboxName);
    ASSERT_TRUE(postbox->addEntry(sender, path, receivedTime));
    ASSERT_TRUE(postbox->saveIndex());
}

// "UIDL" in a session of the postbox, each id with its message's bytes (the
// numbers may differ from session to session, the ids may not).
std::map<std::string, std::string> uniqueIds(SessionGateway& gateway, const std::string& user)
{
    Dialogue client(gateway, Dialogue::Protocol::Pop3);
    client.readUntil("\r\n");
    client.send("USER " + user + "\r\nPASS x\r\nUIDL\r\n");
    const std::string reply = client.readUntil("\r\n.\r\n");
    std::map<std::string, std::string> ids;
    std::size_t at = reply.find("+OK\r\n", reply.find("accespted")) + 5;
    while (at < reply.size() && reply.compare(at, 3, ".\r\n") != 0) {
        const auto end = reply.find("\r\n", at);
        const std::string line = reply.substr(at, end - at);
        const auto space = line.find(' ');
        client.send("RETR " + line.substr(0, space) + "\r\n");
        std::string message = client.readUntil("\r\n.\r\n");
        message = message.substr(message.find("\r\n") + 2);
        ids[line.substr(space + 1)] = message.substr(0, message.size() - 5);
        at = end + 2;
    }
    client.send("QUIT\r\n");
    client.readAll();
    return ids;
}

std::string idOf(const std::map<std::string, std::string>& ids, const std::string& message)
{
    for (const auto& [id, bytes] : ids)
        if (bytes == message)
            return id;
    return {};
}

TEST(Capa, BothStatesAndAfterStls)
{
    {
        SessionGateway gateway(false);
        Dialogue client(gateway, Dialogue::Protocol::Pop3);
        EXPECT_EQ(client.readUntil("\r\n"), kGreeting);
        client.send("CAPA\r\n");
        EXPECT_EQ(client.readUntil(".\r\n"), capabilities(false));
        client.send("STLS\r\nQUIT\r\n");  // no certificate: STLS is no command here
        EXPECT_EQ(client.readAll(), "-ERR Command not understood\r\n+OK\r\n");
    }
    SessionGateway gateway(true);
    Dialogue client(gateway, Dialogue::Protocol::Pop3);
    client.readUntil("\r\n");
    client.send("capa\r\n");
    EXPECT_EQ(client.readUntil(".\r\n"), capabilities(true));
    client.send("STLS\r\n");
    EXPECT_EQ(client.readUntil("\r\n"), "+OK Begin TLS negotiation\r\n");
    client.handshake();
    client.send("CAPA\r\nSTLS\r\n");
    EXPECT_EQ(client.readUntil("-ERR TLS already active\r\n"), capabilities(false) + "-ERR TLS already active\r\n");
    // The transaction state lists the same, without STLS.
    client.send("USER anyone\r\nPASS x\r\nCAPA\r\nQUIT\r\n");
    EXPECT_EQ(client.readAll(), "+OK User name accepted\r\n+OK Password accespted\r\n" + capabilities(false) +
                                    "+OK\r\n");
}

// After STLS the session begins again: a name given before it, or sent behind
// it in the same segment, is not taken.
TEST(Stls, StartsTheAuthorizationStateAgain)
{
    SessionGateway gateway(true);
    Dialogue client(gateway, Dialogue::Protocol::Pop3);
    client.readUntil("\r\n");
    client.send("USER anyone\r\nSTLS\r\nUSER sales\r\n");
    EXPECT_EQ(client.readUntil("+OK Begin TLS negotiation\r\n"),
              "+OK User name accepted\r\n+OK Begin TLS negotiation\r\n");
    client.handshake();
    client.send("PASS x\r\nUSER sales\r\nPASS x\r\nSTAT\r\nQUIT\r\n");
    EXPECT_EQ(client.readAll(),
              "-ERR Password not accepted\r\n+OK User name accepted\r\n+OK Password accespted\r\n+OK 0 0\r\n+OK\r\n");
    // Neither postbox stayed taken.
    DirectoryGuard guard(gateway.context());
    EXPECT_FALSE(guard->find("anyone")->inSession());
    EXPECT_FALSE(guard->find("sales")->inSession());
}

TEST(Stls, ImplicitPortAndAFailedHandshake)
{
    SessionGateway gateway(true);
    {
        Dialogue client(gateway, Dialogue::Protocol::Pop3, true);
        EXPECT_EQ(client.readUntil("\r\n"), kGreeting);
        client.send("CAPA\r\nQUIT\r\n");
        EXPECT_EQ(client.readAll(), capabilities(false) + "+OK\r\n");
    }
    struct Lines : postbox::testing::IgnoreNotifications {
        std::vector<std::string> lines;
        void onLog(const std::string& text) override { lines.push_back(text); }
    } log;
    gateway.context().drainNotifications(log);
    log.lines.clear();
    {
        // A client that speaks plain text where the handshake is due ends only its own session.
        Dialogue client(gateway, Dialogue::Protocol::Pop3);
        client.readUntil("\r\n");
        client.send("STLS\r\n");
        client.readUntil("\r\n");
        client.send("USER anyone\r\n");
        EXPECT_EQ(client.readAll(), "");
    }
    gateway.context().drainNotifications(log);
    ASSERT_FALSE(log.lines.empty());
    EXPECT_EQ(log.lines.back().rfind("TLS handshake failed: ", 0), 0u) << log.lines.back();
}

TEST(Uidl, ListsAndRefusesAsListDoes)
{
    SessionGateway gateway(false);
    deliver(gateway, "sales", "1.pof", "first", 1000);
    deliver(gateway, "sales", "2.pof", "second", 1001);
    Dialogue client(gateway, Dialogue::Protocol::Pop3);
    client.readUntil("\r\n");
    client.send("USER sales\r\nPASS x\r\nUIDL\r\n");
    const std::string listing = client.readUntil("\r\n.\r\n");
    DirectoryGuard guard(gateway.context());
    const auto ids = sessionUniqueIds(*guard->find("sales"));
    guard.release();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(listing, "+OK User name accepted\r\n+OK Password accespted\r\n+OK\r\n1 " + ids[0] + "\r\n2 " + ids[1] +
                           "\r\n.\r\n");
    client.send("UIDL 2\r\nDELE 1\r\nUIDL 1\r\nUIDL\r\nUIDL 0\r\nUIDL 3\r\nUIDL -1\r\nUIDL \r\nQUIT\r\n");
    EXPECT_EQ(client.readAll(), "+OK 2 " + ids[1] + "\r\n+OK Message deleted\r\n-ERR Message has been deleted\r\n" +
                                    "+OK\r\n2 " + ids[1] + "\r\n.\r\n" +
                                    "-ERR Message does not exist\r\n-ERR Message does not exist\r\n"
                                    "-ERR Message does not exist\r\n-ERR Message does not exist\r\n+OK\r\n");
}

TEST(Uidl, ListingsAreAnsweredWhileTheDirectoryLockIsHeldElsewhere)
{
    SessionGateway gateway(false);
    deliver(gateway, "sales", "1.pof", "first", 1000);
    deliver(gateway, "sales", "2.pof", "second", 1001);
    Dialogue client(gateway, Dialogue::Protocol::Pop3);
    client.readUntil("\r\n");
    client.send("USER sales\r\nPASS x\r\nUIDL\r\n");
    const std::string first = client.readUntil("\r\n.\r\n");
    const std::string listing = first.substr(first.find("+OK\r\n", first.find("accespted")));
    // A delivery (or any store step) holds the lock: the listings need none of it.
    DirectoryGuard held(gateway.context());
    client.send("UIDL\r\nUIDL 2\r\nLIST\r\n");
    EXPECT_EQ(client.readUntil("octets)\r\n1 8\r\n2 7\r\n.\r\n"),
              listing + "+OK 2 " + listing.substr(listing.find("2 ") + 2, 32) + "\r\n" +
                  "+OK 2 message (15 octets)\r\n1 8\r\n2 7\r\n.\r\n");
    held.release();
    client.send("QUIT\r\n");
    EXPECT_EQ(client.readAll(), "+OK\r\n");
}

TEST(Uidl, SameIdsAcrossSessionsAndRestarts)
{
    SessionGateway gateway(false);
    deliver(gateway, "sales", "1.pof", "first message", 1000);
    deliver(gateway, "sales", "2.pof", "second message", 1000);
    deliver(gateway, "anyone", "2.pof", "second message", 1000);  // one file listed twice
    const auto first = uniqueIds(gateway, "sales");
    ASSERT_EQ(first.size(), 2u);
    for (const auto& [id, message] : first) {
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    }
    EXPECT_EQ(uniqueIds(gateway, "sales"), first);
    gateway.restart();
    EXPECT_EQ(uniqueIds(gateway, "sales"), first);
    // The id does not depend on the postbox: the other one's copy has the same.
    EXPECT_EQ(idOf(uniqueIds(gateway, "anyone"), "second message"), idOf(first, "second message"));
}

// A crash that set "Next Mail File" back lets a new message take the name of
// one that was retrieved and deleted: it must not look like the old one.
TEST(Uidl, AReusedMailFileNameGetsANewId)
{
    SessionGateway gateway(false);
    auto forget = [&gateway] {
        DirectoryGuard guard(gateway.context());
        auto sales = guard->find("sales");
        sales->entries().clear();
        ASSERT_TRUE(sales->saveIndex());
    };
    deliver(gateway, "sales", "1.pof", "the old message", 1000);
    const std::string old = idOf(uniqueIds(gateway, "sales"), "the old message");
    ASSERT_FALSE(old.empty());
    forget();
    struct Case {
        const char* bytes;
        std::int32_t time;
        const char* sender;
    };
    // Each differs from the old message in one thing the id is made of: the
    // time (a later second), the length, or the sender.
    const Case cases[] = {
        {"the old message", 1001, "<s@far.example>"},
        {"a new message, longer", 1000, "<s@far.example>"},
        {"the old message", 1000, "<other@far.example>"},
    };
    for (const auto& c : cases) {
        deliver(gateway, "sales", "1.pof", c.bytes, c.time, c.sender);
        gateway.restart();
        const auto ids = uniqueIds(gateway, "sales");
        ASSERT_EQ(ids.size(), 1u);
        EXPECT_NE(ids.begin()->first, old) << c.bytes << " " << c.time << " " << c.sender;
        forget();
    }
}

TEST(Uidl, EntriesThatCannotBeToldApartGetNumberedIds)
{
    SessionGateway gateway(false);
    // One message for two recipients that both name this postbox.
    deliver(gateway, "sales", "1.pof", "twice", 1000);
    deliver(gateway, "sales", "1.pof", "twice", 1000);
    deliver(gateway, "sales", "2.pof", "once", 1000);
    const auto ids = uniqueIds(gateway, "sales");
    ASSERT_EQ(ids.size(), 3u);
    // The second of the two carries "-2" after the first's id.
    int numbered = 0;
    for (const auto& [id, message] : ids)
        if (id.size() == 34 && id.compare(32, 2, "-2") == 0 && ids.count(id.substr(0, 32)) && message == "twice")
            ++numbered;
    EXPECT_EQ(numbered, 1);
    EXPECT_EQ(uniqueIds(gateway, "sales"), ids);
}

}  // namespace
