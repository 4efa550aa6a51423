// "Mail Server" as the provider requests read it: host names for finger as
// they always were, and the URLs of ETRN, IMAP and POP3 with their defaults,
// their options and the one-line reasons for what is refused.

#include <gtest/gtest.h>

#include "store/provider_target.h"

using namespace postbox;
using Kind = ProviderTarget::Kind;

namespace {

struct Accepted {
    const char* text;
    Kind kind;
    const char* host;
    std::uint16_t port;
    bool implicitTls;
    bool plain;
    const char* mailbox;
    bool keep;
    bool routeDefault;
};

TEST(ProviderTarget, AcceptedValues)
{
    const Accepted cases[] = {
        {"mail.example.net", Kind::Finger, "mail.example.net", 79, false, false, "INBOX", false, false},
        {"mail.example.net:2079", Kind::Finger, "mail.example.net", 2079, false, false, "INBOX", false, false},
        {"fe80::1", Kind::Finger, "fe80::1", 79, false, false, "INBOX", false, false},
        {"etrn://mx.example.net", Kind::Etrn, "mx.example.net", 25, false, false, "INBOX", false, false},
        {"ETRN://mx.example.net:2525", Kind::Etrn, "mx.example.net", 2525, false, false, "INBOX", false, false},
        {"etrn://127.0.0.1:2525?tls=none", Kind::Etrn, "127.0.0.1", 2525, false, true, "INBOX", false, false},
        {"imaps://imap.example.net", Kind::Imap, "imap.example.net", 993, true, false, "INBOX", false, false},
        {"imaps://imap.example.net:9993/Office%20Mail", Kind::Imap, "imap.example.net", 9993, true, false,
         "Office Mail", false, false},
        {"imaps://imap.example.net/fred@office", Kind::Imap, "imap.example.net", 993, true, false, "fred@office",
         false, false},
        {"imap://imap.example.net/", Kind::Imap, "imap.example.net", 143, false, false, "INBOX", false, false},
        {"imap://[::1]:1143/INBOX?tls=none&keep=yes", Kind::Imap, "::1", 1143, false, true, "INBOX", true, false},
        {"imaps://[2001:db8::5]?route=default", Kind::Imap, "2001:db8::5", 993, true, false, "INBOX", false, true},
        {"pop3s://pop.example.net", Kind::Pop3, "pop.example.net", 995, true, false, "INBOX", false, false},
        {"pop3://pop.example.net?keep=YES&route=default", Kind::Pop3, "pop.example.net", 110, false, false, "INBOX",
         true, true},
        {"pop3s://127.0.0.9:1995?tls=none", Kind::Pop3, "127.0.0.9", 1995, false, true, "INBOX", false, false},
        {"pop3://127.0.0.1?keep=no", Kind::Pop3, "127.0.0.1", 110, false, false, "INBOX", false, false},
    };
    for (const Accepted& c : cases) {
        std::string error;
        const auto target = parseProviderTarget(c.text, error);
        ASSERT_TRUE(target) << c.text << ": " << error;
        EXPECT_EQ(target->kind, c.kind) << c.text;
        EXPECT_EQ(target->host, c.host) << c.text;
        EXPECT_EQ(target->port, c.port) << c.text;
        EXPECT_EQ(target->implicitTls, c.implicitTls) << c.text;
        EXPECT_EQ(target->plain, c.plain) << c.text;
        EXPECT_EQ(target->mailbox, c.mailbox) << c.text;
        EXPECT_EQ(target->keep, c.keep) << c.text;
        EXPECT_EQ(target->routeDefault, c.routeDefault) << c.text;
        EXPECT_EQ(mailServerProblem(c.text), "") << c.text;
    }
}

TEST(ProviderTarget, RefusedValuesSayWhyInOneLine)
{
    const std::pair<const char*, const char*> cases[] = {
        {"smtp://mx.example.net", "\"smtp://\" is no kind of mail server known here"},
        {"etrn://", "etrn://: no host name"},
        {"etrn://:25", "etrn://:25: no host name"},
        {"etrn://mx.example.net:0", "\"0\" is not a port number"},
        {"etrn://mx.example.net:65536", "\"65536\" is not a port number"},
        {"etrn://mx.example.net:", "\"\" is not a port number"},
        {"etrn://mx.example.net:25x", "\"25x\" is not a port number"},
        {"etrn://user@mx.example.net", "etrn://...@mx.example.net: the account goes into \"Host Name\""},
        {"imaps://office:s3cret@imap.example.net/INBOX", "imaps://...@imap.example.net/INBOX: the account goes"},
        {"etrn://mx.example.net/queue", "a mailbox name belongs to IMAP only"},
        {"pop3s://pop.example.net/INBOX", "a mailbox name belongs to IMAP only"},
        {"etrn://mx.example.net?keep=yes", "?keep belongs to IMAP and POP3 only"},
        {"imaps://[::1", "the address in [ ] is not closed"},
        {"imaps://[::1]x", "only \":PORT\" may follow the address in [ ]"},
        {"imaps://[mail.example.net]", "\"mail.example.net\" is not an IPv6 address"},
        {"imaps://imap.example.net/%4", "\"%4\" is not a mailbox name"},
        {"imaps://imap.example.net/%0D%0A", "is not a mailbox name"},
        {"imaps://imap.example.net?tls=off", "\"tls=off\" is not known"},
        {"imaps://imap.example.net?keep=maybe", "\"keep=maybe\" is not known"},
        {"imap://imap.example.net?tls=none", "?tls=none is refused for imap.example.net"},
        {"pop3://localhost?tls=none", "?tls=none is refused for localhost"},
        {"pop3://128.0.0.1?tls=none", "?tls=none is refused for 128.0.0.1"},
        {"imap://[::2]?tls=none", "?tls=none is refused for ::2"},
        {"imap://[::ffff:127.0.0.1]?tls=none", "?tls=none is refused for ::ffff:127.0.0.1"},
        {"pop3s://pop.example.net?folders=INBOX", "?folders belongs to IMAP only"},
        {"etrn://mx.example.net?junk=inbox", "?junk belongs to IMAP and POP3 only"},
        {"imaps://imap.example.net?folders=INBOX,,Junk", "\"\" is not a folder name"},
        {"imaps://imap.example.net?folders=INBOX,%0AJunk", "\"%0AJunk\" is not a folder name"},
        {"imaps://imap.example.net?folders=Junk,junk", "the folder junk is named twice"},
        {"imaps://imap.example.net/Office?folders=INBOX", "either in the path or with ?folders="},
        {"imaps://imap.example.net?junk=trash", "\"junk=trash\" is not known"},
    };
    for (const auto& [text, reason] : cases) {
        std::string error;
        EXPECT_FALSE(parseProviderTarget(text, error)) << text;
        EXPECT_NE(error.find(reason), std::string::npos) << text << ": " << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << text;
        EXPECT_EQ(error.find("s3cret"), std::string::npos) << text;
        EXPECT_EQ(mailServerProblem(text), error) << text;
    }
}

TEST(ProviderTarget, FoldersAndJunk)
{
    struct Case {
        const char* text;
        std::vector<std::string> folders;  // as collected
        bool junkToInbox;
        bool junkLeave;
    };
    const Case cases[] = {
        {"imaps://imap.example.net", {"INBOX"}, false, false},
        {"imaps://imap.example.net/Office", {"Office"}, false, false},
        {"imaps://imap.example.net?folders=INBOX,Junk", {"INBOX", "Junk"}, false, false},
        {"imaps://imap.example.net?FOLDERS=Inbox,Office%20Mail,Spam&junk=INBOX", {"Inbox", "Office Mail", "Spam"},
         true, false},
        {"pop3s://pop.example.net?junk=inbox", {"INBOX"}, true, false},
        {"imaps://imap.example.net?folders=INBOX,Junk&junk=Leave", {"INBOX", "Junk"}, false, true},
        // The last word holds.
        {"imaps://imap.example.net?junk=leave&junk=folder", {"INBOX"}, false, false},
    };
    for (const Case& c : cases) {
        std::string error;
        const auto target = parseProviderTarget(c.text, error);
        ASSERT_TRUE(target) << c.text << ": " << error;
        EXPECT_EQ(collectedFolders(*target), c.folders) << c.text;
        EXPECT_EQ(target->junkToInbox, c.junkToInbox) << c.text;
        EXPECT_EQ(target->junkLeave, c.junkLeave) << c.text;
    }
    for (const char* junk : {"Junk", "SPAM", "junk"})
        EXPECT_TRUE(isJunkFolderName(junk)) << junk;
    for (const char* other : {"INBOX", "Junk Mail", "Trash", ""})
        EXPECT_FALSE(isJunkFolderName(other)) << other;
}

TEST(ProviderTarget, HostNamesAreTakenAsTypedForFinger)
{
    // What a host name always was stays a finger request: blanks, odd ports
    // and words that merely mention "://" further in are no URLs.
    for (const char* text : {"  mail.other.example:2079 ", "mail server", "9mail://x", " etrn://x", "mx:99999"}) {
        EXPECT_FALSE(isProviderUrl(text)) << text;
        EXPECT_EQ(mailServerProblem(text), "") << text;
    }
    std::string host, error;
    std::uint16_t port = 0;
    EXPECT_FALSE(parseMailServer("mx:99999", host, port));
    EXPECT_FALSE(parseProviderTarget("mx:99999", error));
    EXPECT_NE(error.find("\"99999\" is not a port number"), std::string::npos) << error;
    EXPECT_FALSE(parseMailServer("  mail.other.example:2079 ", host, port));  // the blank is no digit
    EXPECT_TRUE(parseMailServer(" mail.other.example:2079", host, port));
    EXPECT_EQ(host, " mail.other.example");
    EXPECT_EQ(port, 2079);
}

}  // namespace
