// A message's structure: ENVELOPE, BODYSTRUCTURE and BODY as RFC answers give
// them (the expected texts are the tests' Dovecot's answers for the same
// message), sections and partials, the cached form, the stored form of mail.

#include <gtest/gtest.h>

#include <string>

#include "imap_message_fixture.h"
#include "protocol/imap/imap_body_structure.h"
#include "protocol/imap/imap_envelope.h"
#include "protocol/imap/imap_fetch_items.h"
#include "protocol/imap/mail_wire_form.h"
#include "protocol/imap/message_section.h"
#include "protocol/imap/message_structure.h"

using namespace postbox::imap;
using postbox::imap::testing::kNestedMessage;

namespace {

// The tests parse a message text into a MessageStructure, have an answer written from it, and
// compare that with text spelled out in full. This helper gives BODYSTRUCTURE when extended is
// true and the shorter BODY otherwise. The append functions add to the string they are given, so
// each call starts from an empty one.
std::string bodyStructure(const MessageStructure& s, bool extended)
{
    std::string out;
    appendBodyStructure(out, s, extended);
    return out;
}

// Writes the ENVELOPE anew from the parsed fields, whereas envelopeText() returns the text that
// the structure itself provides; tests compare both with the same expected answer.
std::string envelope(const MessageStructure& s)
{
    std::string out;
    appendEnvelope(out, s.envelope());
    return out;
}

// Sizes count the bytes as sent, without the line end before a delimiter. Part 1.1 is "Hello
// =C3=A4" (12), CRLF (2) and "second line" (11), so 25 bytes and 1 line. The last message part has
// 22 bytes of Subject line, 2 of empty line and 9 of text, so 33 bytes and 2 lines. The inner
// message without a Sender or Reply-To repeats its From address in both places.
constexpr std::string_view kBodyStructure =
    R"(((("text" "plain" ("charset" "utf-8") NIL NIL "quoted-printable" 25 1 NIL NIL NIL NIL))"
    R"(("text" "html" ("charset" "utf-8") NIL NIL "7bit" 12 0 NIL NIL NIL NIL) "alternative" ("boundary" "inner") NIL NIL NIL))"
    R"(("message" "rfc822" NIL NIL "forwarded" "7bit" 306 (NIL "inner" ((NIL NIL "ann" "wendmoor.test")) )"
    R"(((NIL NIL "ann" "wendmoor.test")) ((NIL NIL "ann" "wendmoor.test")) NIL NIL NIL NIL NIL) )"
    R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 18 0 NIL NIL NIL NIL))"
    R"(("application" "pdf" ("name" "a.pdf") NIL NIL "base64" 8 NIL ("attachment" ("filename" "a.pdf")) ("en" "de") NIL))"
    R"( "mixed" ("boundary" "deep") NIL NIL NIL) 15 NIL NIL NIL NIL))"
    R"(("message" "rfc822" NIL NIL NIL "7bit" 33 (NIL "plain inner" NIL NIL NIL NIL NIL NIL NIL NIL) )"
    R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 9 0 NIL NIL NIL NIL) 2 NIL NIL NIL NIL))"
    R"( "mixed" ("boundary" "outer") NIL NIL NIL))";

// The same tree without the extension data: the parts lose their last four fields, and a multipart
// ends right after its subtype, with no boundary parameter.
constexpr std::string_view kBody =
    R"(((("text" "plain" ("charset" "utf-8") NIL NIL "quoted-printable" 25 1)("text" "html" ("charset" "utf-8") NIL NIL "7bit" 12 0) "alternative"))"
    R"(("message" "rfc822" NIL NIL "forwarded" "7bit" 306 (NIL "inner" ((NIL NIL "ann" "wendmoor.test")) )"
    R"(((NIL NIL "ann" "wendmoor.test")) ((NIL NIL "ann" "wendmoor.test")) NIL NIL NIL NIL NIL) )"
    R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 18 0)("application" "pdf" ("name" "a.pdf") NIL NIL "base64" 8) "mixed") 15))"
    R"(("message" "rfc822" NIL NIL NIL "7bit" 33 (NIL "plain inner" NIL NIL NIL NIL NIL NIL NIL NIL) )"
    R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 9 0) 2) "mixed"))";

// The folded Subject comes out on one line, while encoded words stay encoded. The group in Cc
// becomes a start entry holding only its name, then its members, then an entry of four NILs that
// closes it.
constexpr std::string_view kEnvelope =
    R"(("Tue, 3 Mar 2026 10:15:00 +0100" "Quarterly report" (("=?utf-8?q?J=C3=B6rg?= Kunde" NIL "joerg" "example.org")) )"
    R"((("=?utf-8?q?J=C3=B6rg?= Kunde" NIL "joerg" "example.org")) (("=?utf-8?q?J=C3=B6rg?= Kunde" NIL "joerg" "example.org")) )"
    R"((("Office" NIL "office" "wendmoor.test")("Smith, Ann" NIL "ann" "wendmoor.test")) )"
    R"(((NIL NIL "Team" NIL)(NIL NIL "bob" "wendmoor.test")(NIL NIL "carl" "wendmoor.test")(NIL NIL NIL NIL)) NIL NIL "<q1@example.org>"))";

TEST(ImapMessageStructure, NestedMessageDescribedAsRfcAnswersDo)
{
    MessageStructure s = MessageStructure::parse(kNestedMessage);
    // Counts the whole message, including the preamble and the epilogue, which belong to no part.
    EXPECT_EQ(s.size(), 1093u);
    EXPECT_EQ(bodyStructure(s, true), kBodyStructure);
    EXPECT_EQ(bodyStructure(s, false), kBody);
    EXPECT_EQ(envelope(s), kEnvelope);
    ASSERT_TRUE(s.sentDay());
    // Days since 1970-01-01: 56 years of 365 days (20440), 14 leap days, and 61 days from 1
    // January to 3 March.
    EXPECT_EQ(*s.sentDay(), 20515); // 2026-03-03
    // The Date field's day in its own zone, not in UTC.
    EXPECT_EQ(MessageStructure::parse("Date: Tue, 3 Mar 2026 00:30:00 +0100\r\n\r\n").sentDay(), 20515);
    // In UTC this is already 00:30 on 3 March, but the sender's day is the 2nd, hence 20514.
    EXPECT_EQ(MessageStructure::parse("Date: Mon, 2 Mar 2026 23:30:00 -0100\r\n\r\n").sentDay(), 20514);
    // A date that cannot be read gives no day at all, rather than day 0.
    EXPECT_FALSE(MessageStructure::parse("Date: someday\r\n\r\n").sentDay());
}

// Section numbers are resolved against the nested message. A message/rfc822 part adds no level for
// a multipart inside it, so 2.1 and 2.2 are the parts of the forwarded message itself, and in a
// message with a plain body, 3.1 is that body.
TEST(ImapMessageStructure, SectionsFollowPartNumbers)
{
    MessageStructure s = MessageStructure::parse(kNestedMessage);
    // Sends the section text through the command parser, so that parseSectionSpec sees the tokens
    // a real FETCH would give it. A refused spec returns "invalid", which fails the row without
    // dereferencing an empty optional.
    auto section = [&](std::string_view text) {
        CommandParser parser;
        std::string command = "a FETCH 1 BODY[" + std::string(text) + "]\r\n";
        parser.feed(command);
        ParseEvent e = parser.takeEvent();
        auto spec = parseSectionSpec(e.command.args.at(1).items);
        EXPECT_TRUE(spec) << text;
        return spec ? sectionBytes(s, kNestedMessage, *spec) : std::string("invalid");
    };
    struct Case { std::string_view section; std::string_view bytes; };
    // Selected fields come in the message's order, not the order asked: SUBJECT TO gives To first.
    // The empty line that ends a header is sent even if no field matched, and 2.1.MIME is just
    // that line. HEADER applies only to messages, so 1.1.HEADER is empty, as is a part number that
    // does not exist. 2.TEXT ends after "--deep--" and its line end, since the next CRLF belongs
    // to the outer delimiter.
    const Case cases[] = {
        {"1.1", "Hello =C3=A4\r\nsecond line"},
        {"1.2", "<p>Hello</p>"},
        {"2.1.MIME", "\r\n"},
        {"2.1", "plain default part"},
        {"2.HEADER", "From: ann@wendmoor.test\r\nSubject: inner\r\nContent-Type: multipart/mixed; boundary=deep\r\n\r\n"},
        {"2.2", "JVBERi0="},
        {"2.2.MIME", "Content-Type: application/pdf; name=\"a.pdf\"\r\nContent-Disposition: attachment; "
                     "filename=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\nContent-Language: en, de\r\n\r\n"},
        {"3.1", "just text"},
        {"3.TEXT", "just text"},
        {"3.HEADER.FIELDS (subject)", "Subject: plain inner\r\n\r\n"},
        {"3", "Subject: plain inner\r\n\r\njust text"},
        {"2.TEXT", "--deep\r\n\r\nplain default part\r\n--deep\r\nContent-Type: application/pdf; name=\"a.pdf\"\r\n"
                   "Content-Disposition: attachment; filename=\"a.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                   "Content-Language: en, de\r\n\r\nJVBERi0=\r\n--deep--\r\n"},
        {"HEADER.FIELDS (SUBJECT TO)",
         "To: Office <office@wendmoor.test>, \"Smith, Ann\" <ann@wendmoor.test>\r\nSubject: Quarterly\r\n report\r\n\r\n"},
        {"HEADER.FIELDS (X-None)", "\r\n"},
        {"4", ""},
        {"1.1.HEADER", ""},
        {"1.3", ""},
        {"3.1.1", ""},
        {"", kNestedMessage},
    };
    for (const Case& c : cases)
        EXPECT_EQ(section(c.section), c.bytes) << c.section;

    std::string header = section("HEADER");
    EXPECT_EQ(header.substr(0, 6), "From: ");
    // The last field is the Content-Type with its quoted boundary, so the five bytes are the
    // closing quote, its line end and the empty line.
    EXPECT_EQ(header.substr(header.size() - 5), "\"\r\n\r\n");
    // Naming all fields but Content-Type leaves that one; the continuation line " report" must
    // disappear together with its Subject.
    std::string notFields = section("HEADER.FIELDS.NOT (From To Cc Subject Date Message-ID MIME-Version)");
    EXPECT_EQ(notFields, "Content-Type: multipart/mixed; boundary=\"outer\"\r\n\r\n");
    EXPECT_EQ(section("TEXT").substr(0, 10), "preamble\r\n");
    // Section 1 starts with the line "--inner". Skipping 5 bytes leaves "er", its CRLF and the
    // first 6 bytes of the next line, 10 in all.
    EXPECT_EQ(partial(section("1"), 5, 10), "er\r\nConten");
    // An offset at the very end gives nothing, and a length that runs past the end is cut to what
    // is there.
    EXPECT_EQ(partial("abc", 3, 1), "");
    EXPECT_EQ(partial("abc", 1, 100), "bc");

    // As a FETCH response carries them.
    FetchBodyItem item;
    // Part 1.1 starts with "Hello ", so 6 bytes from offset 6 are "=C3=A4". The answer names the
    // offset but not the length, and these bytes fit in a quoted string.
    item.section.part = {1, 1};
    item.hasPartial = true;
    item.partialOffset = 6;
    item.partialLength = 6;
    std::string out;
    appendBodySection(out, item, s, kNestedMessage);
    EXPECT_EQ(out, "BODY[1.1]<6> \"=C3=A4\"");
    // The append functions add to what is there, so the earlier answer has to be cleared first.
    out.clear();
    item.section.part = {3};
    item.section.text = SectionSpec::Text::Mime;
    // The offset of 6 is still set in the item; it has no effect once hasPartial is false.
    item.hasPartial = false;
    appendBodySection(out, item, s, kNestedMessage);
    // The bytes contain line ends, so they go as a literal: 28 bytes of field and two CRLFs make
    // 32.
    EXPECT_EQ(out, "BODY[3.MIME] {32}\r\nContent-Type: message/rfc822\r\n\r\n");
    MessageStructure plain = MessageStructure::parse("Subject: x\r\n\r\nhi\r\n");
    out.clear();
    appendRfc822(out, FetchItem::Kind::Rfc822Text, plain, "Subject: x\r\n\r\nhi\r\n");
    // The caller puts the space between two items, as neither append call writes one.
    out += ' ';
    appendRfc822(out, FetchItem::Kind::Rfc822Header, plain, "Subject: x\r\n\r\nhi\r\n");
    EXPECT_EQ(out, "RFC822.TEXT {4}\r\nhi\r\n RFC822.HEADER {14}\r\nSubject: x\r\n\r\n");
}

TEST(ImapMessageStructure, PlainAndOddMessages)
{
    // A row gives the message, its BODY answer, and one part number with the bytes that part must
    // yield, so description and section lookup are checked against each other.
    struct Case {
        std::string_view message;
        std::string_view body;
        std::vector<std::uint32_t> part;
        std::string_view bytes;
    };
    // A message that is not a multipart answers part 1 with its whole body. In the row without a
    // boundary, the text is 5 + 2 + 3 + 7 = 17 bytes in 4 lines. In the digest, the part is 12 + 2
    // + 1 = 15 bytes, and 1.1 reaches the text inside it.
    const Case cases[] = {
        // No Content-Type: text/plain in us-ascii; part 1 is the body.
        {"Subject: x\r\n\r\nbody\r\n", R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 6 1))", {1}, "body\r\n"},
        // A header alone.
        {"Subject: x\r\n", R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 0 0))", {1}, ""},
        {"\r\n", R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 0 0))", {1}, ""},
        // A multipart without its boundary cannot be split: shown as text.
        {"Content-Type: multipart/mixed\r\n\r\n--x\r\n\r\na\r\n--x--\r\n",
         R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 17 4))", {1}, "--x\r\n\r\na\r\n--x--\r\n"},
        // No closing delimiter: the last part runs to the end.
        {"Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n\r\na\r\n",
         R"((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 3 1) "mixed"))", {1}, "a\r\n"},
        // A boundary that the inner one begins with does not end the inner
        // parts; the line end before a delimiter belongs to the delimiter, so
        // a message part ending in a closing delimiter ends before it.
        {"Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: multipart/mixed; boundary=bb\r\n\r\n"
         "--bb\r\n\r\nin\r\n--bb--\r\n--b--\r\n",
         R"(((("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 2 0) "mixed") "mixed"))", {1}, "--bb\r\n\r\nin\r\n--bb--"},
        // A digest's parts are messages unless they say otherwise.
        {"Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: s\r\n\r\nt\r\n--d--\r\n",
         R"((("message" "rfc822" NIL NIL NIL "7bit" 15 (NIL "s" NIL NIL NIL NIL NIL NIL NIL NIL) )"
         R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 1 0) 2) "digest"))",
         {1, 1}, "t"},
        // Parameters quoted, commented, unquoted; LF-only lines.
        {"Content-Type: Text/Plain (c); Charset=\"ISO-8859-1\"; format=flowed\n\nx\n",
         R"(("Text" "Plain" ("Charset" "ISO-8859-1" "format" "flowed") NIL NIL "7bit" 2 1))", {1}, "x\n"},
        // Encoded message/rfc822 is not looked into.
        {"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\nU3ViamVjdDogeA0KDQp4\r\n",
         R"(("message" "rfc822" NIL NIL NIL "base64" 22 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) )"
         R"(("text" "plain" ("charset" "us-ascii") NIL NIL "7bit" 0 0) 1))", {1}, "U3ViamVjdDogeA0KDQp4\r\n"},
    };
    for (const Case& c : cases) {
        MessageStructure s = MessageStructure::parse(c.message);
        EXPECT_EQ(bodyStructure(s, false), c.body) << c.message;
        // Built directly instead of parsed; without a text specifier the spec asks for the part's
        // content.
        SectionSpec spec;
        spec.part = c.part;
        // The section is cut from the message text passed in, which must be the same text that was
        // parsed.
        EXPECT_EQ(sectionBytes(s, c.message, spec), c.bytes) << c.message;
    }
}

// Small messages whose answers the tests' Dovecot gave the same (address
// forms, an encoded message/rfc822, a digest, dispositions, empty parts),
// but for the host of an address without a domain: no RFC names one, Dovecot
// writes "MISSING_DOMAIN", this one an empty string.
TEST(ImapMessageStructure, SmallMessagesAsRfcAnswersDo)
{
    struct Case { std::string_view message; std::string_view bodyStructure; std::string_view envelope; };
    // In the first row the empty Reply-To falls back to the three From addresses, while Sender
    // keeps its own. An empty group still gives its start and end entries. A base64 message/rfc822
    // is described as a message with an all-NIL envelope and an empty text, although its encoded
    // size of 22 is reported.
    const Case cases[] = {
        {"From: \"Doe, John\" <john@x.test>, (comment only) jane@x.test, Mary (the boss) <mary@x.test>\r\nTo: group: ;, <@r1,@r2:z@y.test>, \"quoted local\"@x.test, bare\r\nCc: =?utf-8?b?SsO2cmc=?= <j@x.test>\r\nReply-To: \r\nSender: s@x.test\r\nIn-Reply-To: <a@b>\r\nSubject: =?utf-8?q?caf=C3=A9?=\r\n\r\nx",
         "(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 1 0 NIL NIL NIL NIL)",
         "(NIL \"=?utf-8?q?caf=C3=A9?=\" ((\"Doe, John\" NIL \"john\" \"x.test\")(NIL NIL \"jane\" \"x.test\")(\"Mary\" NIL \"mary\" \"x.test\")) ((NIL NIL \"s\" \"x.test\")) ((\"Doe, John\" NIL \"john\" \"x.test\")(NIL NIL \"jane\" \"x.test\")(\"Mary\" NIL \"mary\" \"x.test\")) ((NIL NIL \"group\" NIL)(NIL NIL NIL NIL)(NIL \"@r1,@r2\" \"z\" \"y.test\")(NIL NIL \"quoted local\" \"x.test\")(NIL NIL \"bare\" \"\")) ((\"=?utf-8?b?SsO2cmc=?=\" NIL \"j\" \"x.test\")) NIL \"<a@b>\" NIL)"},
        {"Content-Type: message/rfc822\r\nContent-Transfer-Encoding: base64\r\n\r\nU3ViamVjdDogeA0KDQp4\r\n",
         "(\"message\" \"rfc822\" NIL NIL NIL \"base64\" 22 (NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0 NIL NIL NIL NIL) 1 NIL NIL NIL NIL)",
         "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
        {"Content-Type: multipart/digest; boundary=d\r\n\r\n--d\r\n\r\nSubject: s\r\n\r\nt\r\n--d\r\nContent-Type: text/plain\r\n\r\nu\r\n--d--\r\n",
         "((\"message\" \"rfc822\" NIL NIL NIL \"7bit\" 15 (NIL \"s\" NIL NIL NIL NIL NIL NIL NIL NIL) (\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 1 0 NIL NIL NIL NIL) 2 NIL NIL NIL NIL)(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 1 0 NIL NIL NIL NIL) \"digest\" (\"boundary\" \"d\") NIL NIL NIL)",
         "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
        {"Content-Type: text/plain; charset=\"us-ascii\"; format=flowed; delsp=yes\r\nContent-Disposition: attachment; filename=\"a b.txt\"; size=3\r\n\r\nabc",
         "(\"text\" \"plain\" (\"charset\" \"us-ascii\" \"format\" \"flowed\" \"delsp\" \"yes\") NIL NIL \"7bit\" 3 0 NIL (\"attachment\" (\"filename\" \"a b.txt\" \"size\" \"3\")) NIL NIL)",
         "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
        {"Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n--b\r\n\r\n--b\r\n\r\nx\r\n--b--",
         "((\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 0 0 NIL NIL NIL NIL)(\"text\" \"plain\" (\"charset\" \"us-ascii\") NIL NIL \"7bit\" 1 0 NIL NIL NIL NIL) \"mixed\" (\"boundary\" \"b\") NIL NIL NIL)",
         "(NIL NIL NIL NIL NIL NIL NIL NIL NIL NIL)"},
    };
    for (const Case& c : cases) {
        MessageStructure s = MessageStructure::parse(c.message);
        EXPECT_EQ(bodyStructure(s, true), c.bodyStructure) << c.message;
        // Checks the structure's own envelope text, not one written anew by the helper above.
        EXPECT_EQ(s.envelopeText(), c.envelope) << c.message;
    }
}

// Only To is set, so that the address list can be cut out of an otherwise all-NIL envelope and
// compared by itself.
TEST(ImapMessageStructure, EnvelopeAddressForms)
{
    struct Case { std::string_view value; std::string_view addresses; };
    // A comment becomes the display name only after a bare address; beside a name it is dropped,
    // so "Ann (x) Lee" gives "Ann Lee". A quoted local part loses its quotes and may contain an @.
    // Empty values and lone commas give NIL, not an empty list.
    const Case cases[] = {
        {"a@b.c", R"(((NIL NIL "a" "b.c")))"},
        {"  <a@b.c>  ", R"(((NIL NIL "a" "b.c")))"},
        {"\"Q \\\"x\\\"\" <a@b.c>", R"((("Q \"x\"" NIL "a" "b.c")))"},
        {"a@b.c (Ann B)", R"((("Ann B" NIL "a" "b.c")))"},
        {"Ann <@r1,@r2:a@b.c>", R"((("Ann" "@r1,@r2" "a" "b.c")))"},
        {"Ann (x) Lee <a@b.c>, c@d", R"((("Ann Lee" NIL "a" "b.c")(NIL NIL "c" "d")))"},
        {"\"quoted local\"@x.test, <\"a@b\"@c>", R"(((NIL NIL "quoted local" "x.test")(NIL NIL "a@b" "c")))"},
        {"undisclosed-recipients:;", R"(((NIL NIL "undisclosed-recipients" NIL)(NIL NIL NIL NIL)))"},
        {"", "NIL"},
        {" , ", "NIL"},
    };
    for (const Case& c : cases) {
        Envelope e;
        e.set(Envelope::To, std::string(c.value));
        std::string out;
        appendEnvelope(out, e);
        // (NIL NIL NIL NIL NIL <to> NIL NIL NIL NIL)
        std::string to = out.substr(std::string_view("(NIL NIL NIL NIL NIL ").size());
        // To is the sixth of ten fields: five NILs were cut off in front, and the four behind it
        // go here. For an empty value exactly "NIL" remains.
        to.resize(to.size() - std::string_view(" NIL NIL NIL NIL)").size());
        EXPECT_EQ(to, c.addresses) << c.value;
    }
    Envelope e;
    // Bytes above 127 cannot stand in a quoted string, so the value goes as a literal of its 5
    // bytes: three letters and a two-byte character.
    e.set(Envelope::Subject, "caf\xC3\xA9");
    std::string out;
    appendEnvelope(out, e);
    EXPECT_EQ(out, "(NIL {5}\r\ncaf\xC3\xA9 NIL NIL NIL NIL NIL NIL NIL NIL)");
}

// The serialized form has to answer like the parsed message, both after a full deserialize and
// when the envelope or a single field is read from it in place. The second half then feeds it
// damaged and shortened copies.
TEST(ImapMessageStructure, CachedFormGivesTheSameAnswers)
{
    MessageStructure s = MessageStructure::parse(kNestedMessage);
    std::string cached = s.serialize();
    auto back = MessageStructure::deserialize(cached);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->envelopeText(), kEnvelope);
    EXPECT_EQ(MessageStructure::cachedEnvelope(cached), kEnvelope);
    EXPECT_EQ(bodyStructure(*back, true), kBodyStructure);
    EXPECT_EQ(envelope(*back), kEnvelope);
    EXPECT_EQ(back->sentDay(), s.sentDay());
    // Serializing what was read back must give the same bytes, so nothing is lost or reordered on
    // the way.
    EXPECT_EQ(back->serialize(), cached);
    // Covers each envelope field, including those the message lacks, for which present must be
    // false.
    for (int f = 0; f < Envelope::kCount; ++f) {
        const auto field = static_cast<Envelope::Field>(f);
        const auto inPlace = MessageStructure::cachedEnvelopeField(cached, field);
        EXPECT_TRUE(inPlace.valid);
        EXPECT_EQ(inPlace.present, s.envelope().has(field)) << f;
        const std::string* folded = s.searchText(field);
        EXPECT_EQ(inPlace.folded, folded != nullptr) << f;
        // A folded value is the decoded text kept for searching; otherwise the value is the field
        // as it stands.
        EXPECT_EQ(inPlace.value, folded ? *folded : s.envelope().get(field)) << f;
    }
    // Damage anywhere is refused, never followed.
    for (std::size_t i = 0; i < cached.size(); ++i) {
        // Flips a low, a middle and the top bit of each byte in turn, on a fresh copy each time.
        for (int bit : {0, 3, 7}) {
            std::string bad = cached;
            bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
            const auto id = MessageStructure::cachedEnvelopeField(bad, Envelope::MessageId);
            const char* const end = bad.data() + bad.size();
            // A damaged copy may be refused or give an empty value; any other value must lie
            // wholly within the buffer it was read from.
            EXPECT_TRUE(!id.valid || id.value.empty() ||
                        (id.value.data() >= bad.data() && id.value.data() + id.value.size() <= end));
            // A flipped bit can leave a form that still reads, so success is allowed. The
            // structure is then walked for its description and for part 2.2, which lies inside the
            // forwarded message's multipart. Nothing is expected of the output; the calls only
            // have to return.
            if (auto read = MessageStructure::deserialize(bad)) {
                std::string out;
                appendBodyStructure(out, *read, true);
                SectionSpec spec;
                spec.part = {2, 2};
                sectionBytes(*read, kNestedMessage, spec);
            }
        }
        // No shortened copy may be accepted, from zero bytes up to one byte less than the whole.
        EXPECT_FALSE(MessageStructure::deserialize(cached.substr(0, i)));
        // The envelope alone may be readable from a shortened copy that still holds it, but it
        // cannot be longer than that copy. Only its size is looked at, because the shortened
        // string is a temporary that ends with this statement.
        auto envelopeOnly = MessageStructure::cachedEnvelope(cached.substr(0, i));
        EXPECT_TRUE(!envelopeOnly || envelopeOnly->size() <= i);
        // A view into cached itself, which stays alive, so the address of the result can be
        // compared with the end of the cut.
        const std::string_view cut = std::string_view(cached).substr(0, i);
        const auto subject = MessageStructure::cachedEnvelopeField(cut, Envelope::Subject);
        EXPECT_TRUE(!subject.valid || subject.value.data() + subject.value.size() <= cut.data() + cut.size());
    }
    EXPECT_FALSE(MessageStructure::deserialize(""));
}

// Search text exists only where decoding changes more than ASCII case. From has a capital A and
// still gives null, as does the absent Cc; the encoded Subject and the raw UTF-8 in To each get a
// folded text.
TEST(ImapMessageStructure, SearchTextIsDecodedAndFoldedOnceAndKeptInTheCache)
{
    const MessageStructure s = MessageStructure::parse(
        "Subject: =?utf-8?q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?=\r\nFrom: Ann <ann@x.test>\r\n"
        "To: J\xC3\xB6rg <j@x.test>\r\n\r\nhi\r\n");
    const std::string cached = s.serialize();
    // The expected texts are lower case and decoded: the encoded word's underscores become spaces
    // and its sharp s becomes "ss".
    const struct {
        Envelope::Field field;
        const char* text; // null: the field as it stands is what SEARCH compares
    } cases[] = {
        {Envelope::Subject, "gr\xC3\xBCsse aus k\xC3\xB6ln"},
        {Envelope::To, "j\xC3\xB6rg <j@x.test>"},
        {Envelope::From, nullptr},
        {Envelope::Cc, nullptr},
    };
    for (const auto& c : cases) {
        const std::string* text = s.searchText(c.field);
        const auto inPlace = MessageStructure::cachedEnvelopeField(cached, c.field);
        EXPECT_TRUE(inPlace.valid);
        EXPECT_EQ(text != nullptr, c.text != nullptr) << c.field;
        EXPECT_EQ(inPlace.folded, c.text != nullptr) << c.field;
        // A missing text has already been reported above; the check keeps it from being
        // dereferenced.
        if (c.text && text) {
            EXPECT_EQ(*text, c.text);
            EXPECT_EQ(inPlace.value, c.text);
        }
    }
    // A round trip must keep the folded texts too, or the bytes would differ.
    EXPECT_EQ(MessageStructure::deserialize(cached)->serialize(), cached);
}

// Going back to the wire form drops one period from a line that starts with one, and adds a final
// CRLF where the text does not end in one.
TEST(ImapMessageStructure, WireFormUndoesTheStoredForm)
{
    struct Case { std::string_view stored; std::string_view wire; bool periods; };
    // "x" followed by a line of one period loses that period; the empty rest then gets its own
    // CRLF, which gives two line ends. A bare CR is not a line end and stays as it is. The period
    // inside "mid.dle" is kept, as only the start of a line counts.
    const Case cases[] = {
        {"a: b\r\n\r\nbody", "a: b\r\n\r\nbody\r\n", false},
        {"", "\r\n", false},
        {"..first\r\nmid.dle\r\n..\r\n...two", ".first\r\nmid.dle\r\n.\r\n..two\r\n", true},
        {"a\rb", "a\rb\r\n", false},
        {"x\r\n.", "x\r\n\r\n", true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(wireForm(c.stored), c.wire) << c.stored;
        EXPECT_EQ(hasTransparencyPeriods(c.stored), c.periods) << c.stored;
        // The parsed size must equal the wire form's length, not the stored one, because the two
        // differ whenever a period is dropped or a line end added.
        EXPECT_EQ(MessageStructure::parse(wireForm(c.stored)).size(), c.wire.size());
    }
}

} // namespace
