// The trace fields on top of a stored message: what an SMTP session and a
// collection write, that a client's words cannot add a field or clause of
// their own, the date in its header form, and the mail file with and
// without them.

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "protocol/trace_fields.h"
#include "session_harness.h"
#include "store/postbox_directory.h"
#include "store/provider_target.h"

namespace postbox {
namespace {

using testing::Dialogue;
using testing::SessionGateway;

// Runs with TZ set, and puts the one before back.
class ZoneScope {
public:
    explicit ZoneScope(const char* zone)
    {
        // The old value is copied before setenv, which may change the text getenv points to.
        if (const char* old = std::getenv("TZ"))
            old_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ZoneScope()
    {
        // An empty old_ means TZ was not set, so the variable is removed again. The closing tzset
        // matters as much as in the constructor, or later tests would keep this zone's local time.
        if (old_.empty())
            ::unsetenv("TZ");
        else
            ::setenv("TZ", old_.c_str(), 1);
        ::tzset();
    }

private:
    std::string old_;
};

TEST(TraceDate, HeaderFormInLocalTimeWithItsOffset)
{
    {
        ZoneScope zone("UTC0");
        EXPECT_EQ(traceDate(0), "Thu, 1 Jan 1970 00:00:00 +0000");
        // 1767225600 is the start of 2026; the 31044863 seconds left are 359 days and 27263
        // seconds, so the 360th day at 07:34:23.
        EXPECT_EQ(traceDate(1798270463), "Sat, 26 Dec 2026 07:34:23 +0000");
    }
    {
        ZoneScope zone("XST+3:30");  // three and a half hours behind UTC
        // A plus in TZ counts hours west of UTC, so +3:30 comes out as -0330, and midnight UTC
        // falls on the evening before, in another month and year.
        EXPECT_EQ(traceDate(0), "Wed, 31 Dec 1969 20:30:00 -0330");
    }
}

struct SmtpCase {
    // Also becomes the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    SmtpTrace trace;
    const char* fields;
};

// Each trace gives the sender, the hello words, the client's address, two flags and the time. The
// flags choose the protocol: both false is SMTP, the first alone ESMTP, both ESMTPS. Of the hello
// only the first word counts, and an empty one becomes "unknown". A source route is cut from the
// sender, and missing angle brackets are added. Replacement goes byte by byte: the four bytes
// after "evil" give four question marks.
const SmtpCase kSmtpCases[] = {
    {"ehlo", {"<fred@far.example>", "relay.example", "192.0.2.7", true, false, 0},
     "Return-Path: <fred@far.example>\r\nReceived: from relay.example ([192.0.2.7])\r\n"
     "\tby gate with ESMTP; Thu, 1 Jan 1970 00:00:00 +0000\r\n"},
    {"helo_ipv6", {"<>", " old.example extra words", "2001:db8::1", false, false, 0},
     "Return-Path: <>\r\nReceived: from old.example ([IPv6:2001:db8::1])\r\n"
     "\tby gate with SMTP; Thu, 1 Jan 1970 00:00:00 +0000\r\n"},
    {"tls_no_hello_bare_sender_route", {"<@relay.example:fred@far.example>", "", "192.0.2.7", true, true, 0},
     "Return-Path: <fred@far.example>\r\nReceived: from unknown ([192.0.2.7])\r\n"
     "\tby gate with ESMTPS; Thu, 1 Jan 1970 00:00:00 +0000\r\n"},
    {"bare_sender", {"fred@far.example", "x", "192.0.2.7", true, false, 0},
     "Return-Path: <fred@far.example>\r\nReceived: from x ([192.0.2.7])\r\n"
     "\tby gate with ESMTP; Thu, 1 Jan 1970 00:00:00 +0000\r\n"},
    // A client's words cannot close the comment, start a clause or a field.
    {"hostile_words", {"<a\tb@c>", "x);by(evil\x01\x7f\xc3\xa9", "192.0.2.7", true, false, 0},
     "Return-Path: <a?b@c>\r\nReceived: from x??by?evil???? ([192.0.2.7])\r\n"
     "\tby gate with ESMTP; Thu, 1 Jan 1970 00:00:00 +0000\r\n"},
};

class SmtpTraceFields : public ::testing::TestWithParam<SmtpCase> {};

TEST_P(SmtpTraceFields, ReturnPathAndReceived)
{
    // The date is written in local time, so the expected texts hold only with the zone fixed.
    ZoneScope zone("UTC0");
    EXPECT_EQ(smtpTraceFields(GetParam().trace, "gate"), GetParam().fields);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmtpTraceFields, ::testing::ValuesIn(kSmtpCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CollectedTraceField, NamesTheProviderAndTheProtocol)
{
    ZoneScope zone("UTC0");
    ProviderTarget imap;
    imap.kind = ProviderTarget::Kind::Imap;
    imap.host = "imap.provider.example";
    EXPECT_EQ(collectedTraceField(imap, "gate", 0),
              "Received: from imap.provider.example\r\n\tby gate with IMAP; Thu, 1 Jan 1970 00:00:00 +0000\r\n");
    ProviderTarget pop3;
    pop3.kind = ProviderTarget::Kind::Pop3;
    // Unlike the words of a hello, the host is not cut at a blank: the blank and both brackets
    // each become one question mark.
    pop3.host = "pop (x)";
    EXPECT_EQ(collectedTraceField(pop3, "gate", 0),
              "Received: from pop??x?\r\n\tby gate with POP3; Thu, 1 Jan 1970 00:00:00 +0000\r\n");
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One message through a real SMTP session; the mail file's bytes.
std::string storedBySession(bool traceFields, const std::string& hello, std::string& statReply)
{
    ServiceOptions options = SessionGateway::quickOptions();
    options.traceFields = traceFields;
    SessionGateway gateway(false, options);
    {
        Dialogue client(gateway, Dialogue::Protocol::Smtp);
        client.readUntil("\r\n");
        // Four commands go out in one piece, and waiting for the 354 reads past the replies to the
        // first three.
        client.send(hello + "\r\nMAIL FROM:<fred@far.example> SIZE=20\r\nRCPT TO:<sales@here>\r\nDATA\r\n");
        client.readUntil("354 Ready to receive data\r\n");
        client.send("Subject: hi\r\n\r\nbody\r\n.\r\nQUIT\r\n");
        EXPECT_EQ(client.readAll(), "250 OK\r\n221 OK\r\n");
    }
    std::string path;
    {
        DirectoryGuard guard(gateway.context());
        EXPECT_EQ(guard->find("sales")->entries().size(), 1u);
        path = guard->find("sales")->entries().front().mailFilePath;
    }
    Dialogue pop3(gateway, Dialogue::Protocol::Pop3);
    pop3.readUntil("\r\n");
    pop3.send("USER sales\r\n");
    pop3.readUntil("\r\n");
    pop3.send("PASS \r\n");
    pop3.readUntil("\r\n");
    pop3.send("STAT\r\n");
    statReply = pop3.readUntil("\r\n");
    pop3.send("QUIT\r\n");
    pop3.readAll();
    // The POP3 session deletes nothing, so the mail file is still there to read.
    return slurp(path);
}

TEST(SmtpTrace, StoredOnTopOfTheDataAndCountedInTheSize)
{
    std::string stat;
    const std::string stored = storedBySession(true, "EHLO relay.example", stat);
    const std::string data = "Subject: hi\r\n\r\nbody";
    // An assertion, because the subtractions below would wrap round if the file were shorter than
    // the data.
    ASSERT_GT(stored.size(), data.size());
    EXPECT_EQ(stored.substr(stored.size() - data.size()), data);
    const std::string top = stored.substr(0, stored.size() - data.size());
    EXPECT_EQ(top.rfind("Return-Path: <fred@far.example>\r\nReceived: from relay.example ([", 0), 0u) << top;
    EXPECT_NE(top.find("\tby " + traceHostName() + " with ESMTP; "), std::string::npos) << top;
    EXPECT_EQ(top.substr(top.size() - 2), "\r\n");
    // STAT reports two bytes more than the file holds, for the line end after "body" that is sent
    // but not stored.
    EXPECT_EQ(stat, "+OK 1 " + std::to_string(stored.size() + 2) + "\r\n");
}

TEST(SmtpTrace, NoTraceFieldsKeepsTheBytesAsReceived)
{
    std::string stat;
    EXPECT_EQ(storedBySession(false, "HELO relay.example", stat), "Subject: hi\r\n\r\nbody");
    // The file has 19 bytes: 11 for the subject line, 4 for two line ends and 4 for "body". With
    // the final line end STAT gives 21.
    EXPECT_EQ(stat, "+OK 1 21\r\n");
}

}  // namespace
}  // namespace postbox
