// SEARCH programs over a small folder: every key, groups, NOT/OR, CHARSET,
// ESEARCH answers, and that keys load no more of a message than they need.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imap_message_fixture.h"
#include "protocol/imap/imap_date.h"
#include "protocol/imap/imap_search.h"
#include "protocol/imap/message_structure.h"

using namespace postbox::imap;

namespace {

struct Message {
    std::uint32_t uid;
    std::vector<std::string> flags;
    std::time_t internalDate;
    std::uint64_t modSeq;
    std::string bytes;
};

// One message of the folder; counts what it was asked to load.
class FakeMessage : public SearchContext {
public:
    // Keeps a reference to the Message, which must outlive this object. The structure is parsed
    // here at once, so the counters tell what a search asked for, not what work was done.
    FakeMessage(const Message& m, std::uint32_t seq) : m_(m), seq_(seq), structure_(MessageStructure::parse(m.bytes)) {}
    std::uint32_t sequence() const override { return seq_; }
    std::uint32_t uid() const override { return m_.uid; }
    bool hasFlag(std::string_view flag) const override
    {
        // Flags compare without regard to case, so KEYWORD $junk finds $Junk. The sizes are
        // checked first because std::equal reads as many characters from flag as f has. The casts
        // are needed because tolower is undefined for negative char values.
        return std::any_of(m_.flags.begin(), m_.flags.end(), [&](const std::string& f) {
            return f.size() == flag.size() && std::equal(f.begin(), f.end(), flag.begin(), [](char a, char b) {
                       return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                   });
        });
    }
    std::time_t internalDate() const override { return m_.internalDate; }
    std::uint64_t size() const override { return m_.bytes.size(); }
    std::uint64_t modSeq() const override { return m_.modSeq; }
    const MessageStructure* structure() override
    {
        ++structureLoads;
        return &structure_;
    }
    std::optional<std::string_view> message() override
    {
        ++messageLoads;
        return std::string_view(m_.bytes);
    }
    int structureLoads = 0;
    int messageLoads = 0;

private:
    const Message& m_;
    std::uint32_t seq_;
    MessageStructure structure_;
};

// Noon local time of a day, so that the local day is that day.
std::time_t noon(int year, unsigned month, unsigned day)
{
    std::tm t{};
    // tm counts years from 1900 and months from 0, so March 2026 becomes 126 and 2.
    t.tm_year = year - 1900;
    t.tm_mon = static_cast<int>(month) - 1;
    t.tm_mday = static_cast<int>(day);
    t.tm_hour = 12;
    // -1 lets mktime work out whether summer time applies on that day, so the hour stays 12 local
    // time.
    t.tm_isdst = -1;
    return std::mktime(&t);
}

std::vector<Message> folder()
{
    // The UIDs 3, 5, 9 and 10 differ from the sequence numbers 1 to 4, so a key that mixes them up
    // gives a wrong result. The last message has no Date field, for the fallback to its receipt,
    // and a body long enough for LARGER 1500.
    return {
        {3, {"\\Seen", "\\Answered"}, noon(2026, 3, 1), 10,
         "From: Ann <ann@wendmoor.test>\r\nTo: bob@wendmoor.test\r\nSubject: Lunch plans\r\n"
         "Date: Sun, 1 Mar 2026 09:00:00 -0500\r\nX-Priority: 1\r\n\r\nShall we meet at noon?\r\n"},
        {5, {"\\Flagged", "$Junk", "\\Recent"}, noon(2026, 3, 2), 20,
         "From: =?utf-8?q?J=C3=B6rg?= <joerg@example.org>\r\nCc: carl@wendmoor.test\r\n"
         "Subject: =?ISO-8859-1?Q?Gr=FC=DFe?=\r\nDate: Mon, 2 Mar 2026 23:30:00 +0000\r\n"
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
         "Sch=F6ne Gr=FC=DFe aus K=F6ln\r\n"},
        {9, {"\\Deleted", "\\Draft"}, noon(2026, 3, 3), 30, std::string(postbox::imap::testing::kNestedMessage)},
        {10, {"\\Recent", "\\Seen"}, noon(2026, 3, 4), 40, "Subject: no date\r\nBcc: hidden@x.test\r\n\r\n" +
                                                          std::string(2000, 'z') + "\r\n"},
    };
}

struct Outcome {
    std::string matched; // sequence numbers, space-separated, or the error
    int structureLoads = 0;
    int messageLoads = 0;
};

// Runs one program through the command parser, parseSearch and then matches for each message. A
// refusal at either of the first two steps comes back as text in matched with both counters 0, so
// one table column can expect results and errors alike.
Outcome search(std::string_view arguments)
{
    CommandParser parser;
    std::string line = "a SEARCH " + std::string(arguments) + "\r\n";
    std::string_view rest = line;
    ParseEvent e;
    while (!rest.empty()) {
        rest.remove_prefix(parser.feed(rest));
        if (parser.hasEvent()) {
            e = parser.takeEvent();
            // A Continue event only asks for literal bytes, which line already holds, so feeding
            // goes on; other events end the loop.
            if (e.kind != ParseEvent::Kind::Continue)
                break;
        }
    }
    if (e.kind != ParseEvent::Kind::Command)
        return {"parse error"};
    SearchParse parsed = parseSearch(e.command.args);
    if (!parsed.program)
        return {parsed.error};
    std::vector<Message> messages = folder();
    Outcome out;
    for (std::uint32_t i = 0; i < messages.size(); ++i) {
        FakeMessage m(messages[i], i + 1);
        // The last two arguments are the highest sequence number and the highest UID, which *
        // stands for: UID 4:* means 4 to 10 and matches messages 2, 3 and 4.
        if (matches(*parsed.program, m, static_cast<std::uint32_t>(messages.size()), 10)) {
            if (!out.matched.empty())
                out.matched += ' ';
            out.matched += std::to_string(i + 1);
        }
        out.structureLoads += m.structureLoads;
        out.messageLoads += m.messageLoads;
    }
    return out;
}

TEST(ImapSearch, EveryKey)
{
    struct Case { std::string_view program; std::string_view matched; };
    // Keys side by side must all match. NEW means recent and unseen, so message 4, recent but
    // seen, is left out. In NOT (UNSEEN OR DELETED FLAGGED) both UNSEEN and the OR hold for 2 and
    // 3, which leaves 1 and 4. Text is compared decoded and case-folded: GRÜSSE finds Grüße, while
    // =?utf-8 finds nothing. The size {7+} counts bytes, and ü and ß take two each.
    const Case cases[] = {
        {"ALL", "1 2 3 4"},
        {"SEEN", "1 4"}, {"UNSEEN", "2 3"}, {"ANSWERED", "1"}, {"UNANSWERED", "2 3 4"},
        {"DELETED", "3"}, {"UNDELETED", "1 2 4"}, {"FLAGGED", "2"}, {"UNFLAGGED", "1 3 4"},
        {"DRAFT", "3"}, {"UNDRAFT", "1 2 4"}, {"RECENT", "2 4"}, {"OLD", "1 3"}, {"NEW", "2"},
        {"KEYWORD $junk", "2"}, {"UNKEYWORD $Junk", "1 3 4"}, {"KEYWORD $Other", ""},
        {"BEFORE 2-Mar-2026", "1"}, {"ON 2-Mar-2026", "2"}, {"SINCE 3-Mar-2026", "3 4"},
        {"ON \"3-Mar-2026\"", "3"},
        // Date fields in their own zone; a message without one by its receipt.
        {"SENTON 2-Mar-2026", "2"}, {"SENTBEFORE 2-Mar-2026", "1"}, {"SENTSINCE 3-Mar-2026", "3 4"},
        {"LARGER 1500", "4"}, {"SMALLER 200", "1"}, {"LARGER 4294967295", ""},
        {"2:3", "2 3"}, {"*", "4"}, {"1,4", "1 4"}, {"UID 5:9", "2 3"}, {"UID *", "4"}, {"UID 4:*", "2 3 4"},
        {"FROM ann", "1"}, {"FROM WENDMOOR", "1"}, {"FROM jörg", "2 3"}, {"FROM JÖRG", "2 3"},
        {"TO bob", "1"}, {"TO office", "3"}, {"CC carl", "2 3"}, {"BCC hidden", "4"},
        {"SUBJECT lunch", "1"}, {"SUBJECT grüße", "2"}, {"SUBJECT \"quarterly report\"", "3"},
        {"SUBJECT GRÜSSE", "2"}, {"FROM =?utf-8", ""}, {"SUBJECT \"\"", "1 2 3 4"},
        {"HEADER X-Priority 1", "1"}, {"HEADER x-priority \"\"", "1"}, {"HEADER Subject date", "4"},
        {"HEADER Content-Type multipart", "3"},
        {"BODY noon", "1"}, {"BODY köln", "2"}, {"BODY lunch", ""}, {"TEXT lunch", "1"},
        {"BODY \"plain default\"", "3"}, {"TEXT \"Subject: plain inner\"", "3"}, {"BODY \"Hello ä\"", "3"},
        {"MODSEQ 20", "2 3 4"}, {"MODSEQ \"/flags/\\\\draft\" all 30", "3 4"},
        {"NOT SEEN", "2 3"}, {"OR SEEN FLAGGED", "1 2 4"}, {"OR (SEEN ANSWERED) DELETED", "1 3"},
        {"NOT (UNSEEN OR DELETED FLAGGED)", "1 4"}, {"(SEEN) (UNANSWERED)", "4"}, {"SEEN UID 1:4", "1"},
        {"CHARSET UTF-8 SUBJECT grüße", "2"}, {"charset us-ascii ALL", "1 2 3 4"},
        {"CHARSET {5+}\r\nUTF-8 SUBJECT {7+}\r\ngrüße", "2"},
        // Refused programs.
        {"", kSearchMissingArgument}, {"FOO", kSearchBadKey}, {"FROM", kSearchMissingArgument},
        {"BEFORE 2026-03-01", kSearchBadDate}, {"LARGER x", kSearchBadNumber}, {"LARGER 4294967296", kSearchBadNumber},
        {"UID 0", kSearchBadSet}, {"OR SEEN", kSearchMissingArgument}, {"()", kSearchBadKey},
        {"CHARSET KOI8-R ALL", kSearchBadCharset}, {"CHARSET", kSearchMissingArgument},
        {"MODSEQ \"/flags/x\" bogus 1", kSearchBadKey}, {"RETURN (FOO) ALL", kSearchBadReturn},
    };
    for (const Case& c : cases)
        EXPECT_EQ(search(c.program).matched, c.matched) << c.program;
}

TEST(ImapSearch, KeysLoadOnlyWhatTheyNeed)
{
    struct Case { std::string_view program; bool structure; bool message; };
    // The two flags say whether at least one message was asked for that part. Address, subject and
    // sent-date keys are answered from the structure; HEADER with a field name needs the message
    // as well.
    const Case cases[] = {
        {"SEEN UNDELETED LARGER 10 UID 1:* SINCE 1-Jan-2000 MODSEQ 1 NOT FLAGGED", false, false},
        {"SUBJECT lunch", true, false},
        {"FROM ann TO bob SENTSINCE 1-Jan-2000", true, false},
        {"HEADER X-Priority 1", true, true},
        {"BODY x", true, true},
    };
    for (const Case& c : cases) {
        Outcome out = search(c.program);
        EXPECT_EQ(out.structureLoads > 0, c.structure) << c.program;
        EXPECT_EQ(out.messageLoads > 0, c.message) << c.program;
    }
    // The cheap key of a group decides first: no message is read for one that is not seen.
    EXPECT_EQ(search("BODY noon SEEN").messageLoads, 2);
    // In an OR the cheap key also goes first: messages 1 and 4 are seen and match at once, so only
    // 2 and 3 are read.
    EXPECT_EQ(search("OR BODY noon SEEN").messageLoads, 2);
}

TEST(ImapSearch, Answers)
{
    EXPECT_EQ(searchResponse({}, std::nullopt), "* SEARCH");
    EXPECT_EQ(searchResponse({2, 5}, 17), "* SEARCH 2 5 (MODSEQ 17)");
    // Without matches the MODSEQ part is left out, although a value is given.
    EXPECT_EQ(searchResponse({}, 17), "* SEARCH");
    SearchReturn all{true, true, true, true};
    // The numbers come unsorted, so they must be put in order before runs are folded: 2, 3, 4
    // become 2:4, and 7 and 9 stay single.
    EXPECT_EQ(esearchResponse("a1", true, all, {9, 2, 3, 4, 7}, std::nullopt),
              "* ESEARCH (TAG \"a1\") UID MIN 2 MAX 9 COUNT 5 ALL 2:4,7,9");
    // An empty result has no lowest or highest number and no set, so only COUNT 0 remains, and the
    // given 5 is dropped too.
    EXPECT_EQ(esearchResponse("a1", false, all, {}, 5), "* ESEARCH (TAG \"a1\") COUNT 0");
    EXPECT_EQ(esearchResponse("t", false, SearchReturn{false, false, false, true}, {1, 2}, std::nullopt),
              "* ESEARCH (TAG \"t\") COUNT 2");

    CommandParser parser;
    parser.feed("a SEARCH RETURN () CHARSET UTF-8 MODSEQ 5\r\n");
    SearchParse parsed = parseSearch(parser.takeEvent().command.args);
    ASSERT_TRUE(parsed.program);
    // These assertions end the test before a missing value is read. RETURN with empty parentheses
    // stands for ALL, so all is set and count is not.
    ASSERT_TRUE(parsed.program->esearch);
    EXPECT_TRUE(parsed.program->esearch->all);
    EXPECT_FALSE(parsed.program->esearch->count);
    EXPECT_TRUE(parsed.program->usesModSeq);
}

} // namespace
