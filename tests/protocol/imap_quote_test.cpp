// Response strings and IMAP dates.

#include <gtest/gtest.h>

#include <string>

#include "protocol/imap/imap_date.h"
#include "protocol/imap/imap_quote.h"

using namespace postbox::imap;

namespace {

TEST(ImapQuote, StringsQuotedOrLiteral)
{
    struct Case { std::string_view text; std::string_view string; std::string_view astring; };
    // quotedString quotes even a plain atom, which appendAString leaves bare; nil is quoted in
    // both, as a bare one would read as NIL. Line breaks and non-ASCII bytes force a literal,
    // whose size counts bytes: two, CRLF and lines make 10. The NUL case gives its lengths because
    // a view built from the pointer alone would end at the NUL.
    const Case cases[] = {
        {"INBOX", "\"INBOX\"", "INBOX"},
        {"", "\"\"", "\"\""},
        {"a b", "\"a b\"", "\"a b\""},
        {"say \"hi\" \\o/", "\"say \\\"hi\\\" \\\\o/\"", "\"say \\\"hi\\\" \\\\o/\""},
        {"nil", "\"nil\"", "\"nil\""},
        {"[Gmail]/Sent", "\"[Gmail]/Sent\"", "[Gmail]/Sent"},
        {"a%", "\"a%\"", "\"a%\""},
        {"two\r\nlines", "{10}\r\ntwo\r\nlines", "{10}\r\ntwo\r\nlines"},
        {"caf\xC3\xA9", "{5}\r\ncaf\xC3\xA9", "{5}\r\ncaf\xC3\xA9"},
        {std::string_view("a\0b", 3), std::string_view("{3}\r\na\0b", 8), std::string_view("{3}\r\na\0b", 8)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quotedString(c.text), c.string) << c.text;
        std::string out;
        appendAString(out, c.text);
        EXPECT_EQ(out, c.astring) << c.text;
    }
    // The limit is 1024 bytes; one more turns the string into a literal.
    std::string longText(kMaxQuoted + 1, 'x');
    EXPECT_EQ(quotedString(longText).substr(0, 7), "{1025}\r");
    std::string out;
    // These calls append to one string and add no separator, so the three results run together.
    appendNString(out, std::nullopt);
    appendFlagList(out, {"\\Seen", "$Junk"});
    appendFlagList(out, {});
    EXPECT_EQ(out, "NIL(\\Seen $Junk)()");
    EXPECT_TRUE(isFlag("\\Seen"));
    EXPECT_TRUE(isFlag("$Forwarded"));
    EXPECT_FALSE(isFlag("\\"));
    EXPECT_FALSE(isFlag("a b"));
    EXPECT_FALSE(isFlag("a]"));
}

TEST(ImapDate, DateTimesBothWays)
{
    EXPECT_EQ(formatDateTime(0, 0), " 1-Jan-1970 00:00:00 +0000");
    // The offset is in minutes and moves the shown clock: the moment is 08:44:25 UTC, and 420
    // minutes less makes 01:44:25.
    EXPECT_EQ(formatDateTime(837593065, -420), "17-Jul-1996 01:44:25 -0700");
    EXPECT_EQ(formatDateTime(951782400, 60), "29-Feb-2000 01:00:00 +0100");
    struct Case { std::string_view text; std::optional<std::time_t> moment; int offset; };
    const Case cases[] = {
        {"17-Jul-1996 01:44:25 -0700", 837593065, -420},
        {" 1-Jan-1970 00:00:00 +0000", 0, 0},
        {"1-jan-1970 01:00:00 +0100", 0, 60},
        {"29-Feb-2001 00:00:00 +0000", std::nullopt, 0},
        {"17-Jul-1996 24:00:00 +0000", std::nullopt, 0},
        {"17-Jul-1996 01:44:25", std::nullopt, 0},
        {"17-Jly-1996 01:44:25 +0000", std::nullopt, 0},
        {"117-Jul-1996 01:44:25 +0000", std::nullopt, 0},
    };
    for (const Case& c : cases) {
        auto parsed = parseDateTime(c.text);
        // A mismatch ends the test here, so below c.moment is read only when it has a value.
        ASSERT_EQ(parsed.has_value(), c.moment.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(parsed->moment, *c.moment) << c.text;
            EXPECT_EQ(parsed->offsetMinutes, c.offset) << c.text;
        }
    }
    EXPECT_EQ(parseSearchDate("1-Feb-1994"), daysFromCivil(1994, 2, 1));
    EXPECT_EQ(parseSearchDate("01-FEB-1994"), daysFromCivil(1994, 2, 1));
    EXPECT_FALSE(parseSearchDate("1-Feb-94"));
    EXPECT_FALSE(parseSearchDate("1-Feb-1994 "));
    EXPECT_EQ(dayOf(86399, 0), 0);
    // The offset is added before the day is cut: 86399 + 60 seconds falls on day 1. Negative
    // moments round down, so -60 seconds is day -1, not 0.
    EXPECT_EQ(dayOf(86399, 1), 1);
    EXPECT_EQ(dayOf(0, -1), -1);
}

} // namespace
