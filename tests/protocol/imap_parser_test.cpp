// The IMAP command parser: commands fed whole and one byte at a time give the
// same events; arguments, literals, sections, limits and errors.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "protocol/imap/imap_parser.h"

using namespace postbox::imap;

namespace {

// An argument tree written back compactly: atoms bare, strings as "..",
// literals as {..}, lists as (..), sections as NAME[..]<o.n>.
std::string show(const Argument& a)
{
    std::string out;
    // Lists and sections share this lambda: each child goes through show again, so nested lists
    // are written too, and an empty one leaves just the brackets, as in () or BODY[].
    auto items = [&] {
        for (std::size_t i = 0; i < a.items.size(); ++i)
            out += (i ? " " : "") + show(a.items[i]);
    };
    switch (a.kind) {
    case ArgumentKind::Atom: return a.text;
    // The text is written as the parser stored it, with escapes resolved and not put back, so the
    // expected events spell "us"er" for an escaped quote in the input.
    case ArgumentKind::Quoted: return "\"" + a.text + "\"";
    case ArgumentKind::Literal: return "{" + a.text + "}";
    case ArgumentKind::List:
        out = "(";
        items();
        return out + ")";
    case ArgumentKind::Section:
        out = a.text + "[";
        items();
        out += "]";
        if (a.hasPartial)
            out += "<" + std::to_string(a.partialOffset) + "." + std::to_string(a.partialLength) + ">";
        return out;
    }
    return out;
}

std::string show(const ParseEvent& e)
{
    switch (e.kind) {
    case ParseEvent::Kind::Command: {
        std::string out = "CMD " + e.command.tag + " " + e.command.name;
        for (const Argument& a : e.command.args)
            out += " " + show(a);
        return out;
    }
    case ParseEvent::Kind::Continue: return "CONT " + e.tag;
    case ParseEvent::Kind::Error:
        // An error found before a valid tag was read carries no tag and shows as *, so the input "
        // NOOP" gives BAD * Invalid tag.
        return std::string(e.fatal ? "FATAL " : "BAD ") + (e.tag.empty() ? "*" : e.tag) + " " + e.message;
    case ParseEvent::Kind::Line: return "LINE " + e.line;
    default: return "NONE";
    }
}

// Offers the input in slices of at most piece bytes and collects the events as text. The parser
// stops at an event, so one slice may take several rounds.
std::vector<std::string> run(CommandParser& parser, std::string_view input, std::size_t piece)
{
    std::vector<std::string> events;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t n = std::min(piece, input.size() - at);
        std::size_t used = parser.feed(input.substr(at, n));
        // Advance by what was consumed, not by what was offered: of two NOOP commands fed whole,
        // the first call takes 8 bytes and the rest is offered again.
        at += used;
        // An event must be taken before the next feed, which consumes nothing while one is
        // waiting. Bytes left unread without an event count as a failure.
        if (parser.hasEvent())
            events.push_back(show(parser.takeEvent()));
        else if (used < n)
            ADD_FAILURE() << "parser stopped without an event";
    }
    return events;
}

// The events of input fed whole, checked to be the same as fed byte by byte.
std::vector<std::string> parse(std::string_view input, ParserLimits limits = {})
{
    // Each run needs its own parser, since a parser keeps state between calls. One-byte slices put
    // a boundary everywhere, also inside CRLF, escapes and literal sizes.
    CommandParser whole(limits), trickle(limits);
    auto a = run(whole, input, input.size());
    auto b = run(trickle, input, 1);
    EXPECT_EQ(a, b) << "whole and byte by byte differ for: " << input;
    // Every input must therefore end where a command ends, refused ones included; a case that
    // stops inside a line or literal fails here.
    EXPECT_TRUE(whole.betweenCommands());
    return a;
}

using Events = std::vector<std::string>;

TEST(ImapParser, ArgumentsOfEveryKind)
{
    struct Case { std::string_view input; Events events; };
    // A size with + is sent without waiting, so {4+} gives no event of its own, while {4} yields
    // CONT and then reads 4 bytes: a, CR, LF, b. Literal bytes are not read as syntax: {3} takes
    // {1} as its text.
    const Case cases[] = {
        {"a1 noop\r\n", {"CMD a1 NOOP"}},
        {"a1 NOOP \r\n", {"CMD a1 NOOP"}},
        {"a1 NOOP\n", {"CMD a1 NOOP"}},
        {"\r\n\r\nx CAPABILITY\r\n", {"CMD x CAPABILITY"}},
        {"a LOGIN \"us\\\"er\" \"p\\\\w\"\r\n", {"CMD a LOGIN \"us\"er\" \"p\\w\""}},
        {"a LOGIN \"\" \"\"\r\n", {"CMD a LOGIN \"\" \"\""}},
        {"t STORE 1:*,3 +FLAGS.SILENT (\\Seen $Junk)\r\n", {"CMD t STORE 1:*,3 +FLAGS.SILENT (\\Seen $Junk)"}},
        {"t LIST \"\" %\r\n", {"CMD t LIST \"\" %"}},
        {"t SELECT [Gmail]/Sent\r\n", {"CMD t SELECT [Gmail]/Sent"}},
        {"t SEARCH (OR (SEEN) NOT (FROM x)) ()\r\n", {"CMD t SEARCH (OR (SEEN) NOT (FROM x)) ()"}},
        {"t SELECT INBOX (CONDSTORE)\r\nu NOOP\r\n", {"CMD t SELECT INBOX (CONDSTORE)", "CMD u NOOP"}},
        {"t LOGIN {4+}\r\nuser {2+}\r\npw\r\n", {"CMD t LOGIN {user} {pw}"}},
        {"t LOGIN {0+}\r\n {0+}\r\n\r\n", {"CMD t LOGIN {} {}"}},
        {"t APPEND box {4}\r\na\r\nb\r\n", {"CONT t", "CMD t APPEND box {a\r\nb}"}},
        {"t APPEND box (\\Seen) {3}\r\n{1}\r\n", {"CONT t", "CMD t APPEND box (\\Seen) {{1}}"}},
        {"t X (a {1+}\r\n) b)\r\n", {"CMD t X (a {)} b)"}},
        {"t APPEND a {1}\r\nx {2}\r\nyz\r\n", {"CONT t", "CONT t", "CMD t APPEND a {x} {yz}"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.input), c.events) << c.input;
}

TEST(ImapParser, FetchSectionsAndPartials)
{
    struct Case { std::string_view input; Events events; };
    // A partial needs both numbers, its length must not be 0, and 4294967296 is one past the
    // largest 32-bit offset. Brackets nest like parentheses: one left open reports Missing ')',
    // one closed in the wrong order is unbalanced.
    const Case cases[] = {
        {"a FETCH 1 BODY[]\r\n", {"CMD a FETCH 1 BODY[]"}},
        {"a FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (From Subject)]<0.100> UID)\r\n",
         {"CMD a FETCH 1:* (FLAGS BODY.PEEK[HEADER.FIELDS (From Subject)]<0.100> UID)"}},
        {"a UID fetch 4 (body[1.2.MIME] BINARY[2] body[TEXT]<5.1>)\r\n",
         {"CMD a UID fetch 4 (body[1.2.MIME] BINARY[2] body[TEXT]<5.1>)"}},
        {"a FETCH 1 BODY[HEADER.FIELDS.NOT ({7}\r\nX-Spam1 \"b\")]\r\n",
         {"CONT a", "CMD a FETCH 1 BODY[HEADER.FIELDS.NOT ({X-Spam1} \"b\")]"}},
        // Outside FETCH a bracket is part of an atom.
        {"a SELECT BODY[x]\r\n", {"CMD a SELECT BODY[x]"}},
        {"a FETCH 1 BODY[TEXT]<0>\r\n", {"BAD a Invalid partial"}},
        {"a FETCH 1 BODY[TEXT]<1.0>\r\n", {"BAD a Invalid partial"}},
        {"a FETCH 1 BODY[TEXT]<4294967296.1>\r\n", {"BAD a Invalid partial"}},
        {"a FETCH 1 BODY[TEXT\r\n", {"BAD a Missing ')'"}},
        {"a FETCH 1 (BODY[TEXT)]\r\n", {"BAD a Unbalanced parentheses"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.input), c.events) << c.input;
}

TEST(ImapParser, ErrorsReadTheLineToItsEndAndGoOn)
{
    struct Case { std::string_view input; Events events; };
    // A bad line gives a single error. A literal marked + is still skipped: {6+} swallows the 6
    // bytes of "d NOOP", the CRLF after them ends the bad command, and e NOOP comes next. After
    // {3} nothing is skipped, because the sender waits for a go-ahead it does not get.
    const Case cases[] = {
        {"a\r\nb NOOP\r\n", {"BAD a Missing command", "CMD b NOOP"}},
        {" NOOP\r\nb NOOP\r\n", {"BAD * Invalid tag", "CMD b NOOP"}},
        {"a+ NOOP\r\n", {"BAD * Invalid tag"}},
        {"a X (b\r\n", {"BAD a Missing ')'"}},
        {"a X b)\r\n", {"BAD a Unbalanced parentheses"}},
        {"a X \"b\r\nc NOOP\r\n", {"BAD a Unterminated quoted string", "CMD c NOOP"}},
        {"a X \"\\n\"\r\n", {"BAD a Invalid escape in quoted string"}},
        {"a X \"b\"c\r\n", {"BAD a Missing space between arguments"}},
        {"a X b\"c\"\r\n", {"BAD a Invalid characters in command"}},
        {"a X {x}\r\n", {"BAD a Invalid literal size"}},
        {"a X {}\r\n", {"BAD a Invalid literal size"}},
        {"a X {5} y\r\n", {"BAD a Invalid literal size"}},
        {"a X \x01\r\n", {"BAD a Invalid characters in command"}},
        {"a X\rb\r\nc NOOP\r\n", {"BAD a CR without LF", "CMD c NOOP"}},
        // The literal announced at the end of a bad line is on its way and skipped.
        {"a X \"b\"c {6+}\r\nd NOOP\r\ne NOOP\r\n", {"BAD a Missing space between arguments", "CMD e NOOP"}},
        {"a X ) {3}\r\nb NOOP\r\n", {"BAD a Unbalanced parentheses", "CMD b NOOP"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.input), c.events) << c.input;
}

TEST(ImapParser, LimitsOfLinesLiteralsAndDepth)
{
    ParserLimits limits;
    // With 36 letters after "a X " the line has 40 bytes before its CRLF and is refused; with 30
    // letters it has 34 and passes.
    limits.maxLine = 40;
    // The bound covers a command's literals together: 6 + 5 = 11 is refused though each would fit.
    // That error is fatal, as the bytes of a + literal come without waiting; a plain {11} is
    // refused before it is sent.
    limits.maxLiteral = 10;
    limits.maxDepth = 3;
    struct Case { std::string input; Events events; };
    const Case cases[] = {
        {"a X " + std::string(36, 'y') + "\r\nb NOOP\r\n", {"BAD a Command line too long", "CMD b NOOP"}},
        {"a X " + std::string(30, 'y') + "\r\n", {"CMD a X " + std::string(30, 'y')}},
        // The line bound holds for all lines of a command together.
        {"a X {1+}\r\nz " + std::string(30, 'y') + "\r\n", {"BAD a Command line too long"}},
        {"a APPEND b {10}\r\n0123456789\r\n", {"CONT a", "CMD a APPEND b {0123456789}"}},
        // A refused synchronizing literal is never sent: the next line is a command.
        {"a APPEND b {11}\r\nc NOOP\r\n", {"BAD a Literal too large", "CMD c NOOP"}},
        {"a X {6+}\r\n123456 {5+}\r\n", {"FATAL a Literal too large"}},
        {"a X {99999999999999999999999}\r\n", {"BAD a Literal too large"}},
        {"a X ((((b))))\r\n", {"BAD a Too deeply nested"}},
        {"a X (((b)))\r\n", {"CMD a X (((b)))"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(parse(c.input, limits), c.events) << c.input;
}

TEST(ImapParser, RawLineWhenAsked)
{
    CommandParser parser;
    std::string input = "a IDLE\r\nDONE\r\nb NOOP\r\n";
    std::vector<std::string> events;
    std::string_view rest = input;
    while (!rest.empty()) {
        rest.remove_prefix(parser.feed(rest.substr(0, 1)));
        if (!parser.hasEvent())
            continue;
        ParseEvent e = parser.takeEvent();
        // The switch must come after the IDLE event is taken and before the next byte is fed, or
        // DONE would be read as a tag without a command. It holds for one line, so b NOOP is a
        // command again.
        if (e.kind == ParseEvent::Kind::Command && e.command.name == "IDLE")
            parser.expectLine();
        events.push_back(show(e));
    }
    EXPECT_EQ(events, (Events{"CMD a IDLE", "LINE DONE", "CMD b NOOP"}));
}

TEST(ImapParser, StopsAtEachEventAndWaitsUntilTaken)
{
    CommandParser parser;
    std::string_view input = "a NOOP\r\nb NOOP\r\n";
    // "a NOOP" and its CRLF make 8 bytes; the second command stays unread. While the event waits,
    // the next call takes 0 bytes, so the caller must keep them and offer them again.
    EXPECT_EQ(parser.feed(input), 8u);
    EXPECT_EQ(parser.feed(input.substr(8)), 0u);
    EXPECT_EQ(show(parser.takeEvent()), "CMD a NOOP");
    EXPECT_EQ(parser.feed(input.substr(8)), 8u);
    EXPECT_EQ(show(parser.takeEvent()), "CMD b NOOP");
}

} // namespace
