// FETCH attributes and modifiers: macros, sections with their response
// names, what sets \Seen, and the forms refused.

#include <gtest/gtest.h>

#include <string>

#include "protocol/imap/imap_fetch_items.h"

using namespace postbox::imap;

namespace {

// Turns one command text into the parser's result, which the tests pass on to parseFetchItems. The
// CRLF is added here because it ends the command. A text that does not parse is reported but does
// not stop the test, so callers reach arguments with at(), which throws where an index is missing.
ParsedCommand command(std::string_view text)
{
    CommandParser parser;
    std::string line = std::string(text) + "\r\n";
    parser.feed(line);
    ParseEvent e = parser.takeEvent();
    EXPECT_EQ(e.kind, ParseEvent::Kind::Command) << text;
    return e.command;
}

// The request's items as response names, or the error.
std::string items(std::string_view text)
{
    ParsedCommand c = command(text);
    bool uid = c.name == "UID";
    // In "a FETCH 1 FLAGS" the arguments are 1 and FLAGS, so the items stand at index 1. In "a UID
    // FETCH 1:* FLAGS" the command is UID and FETCH is its first argument, which moves the items
    // to index 2.
    std::size_t at = uid ? 2 : 1;
    // The modifier list is optional and directly follows the items; null tells the parser that
    // there is none.
    const Argument* modifiers = c.args.size() > at + 1 ? &c.args[at + 1] : nullptr;
    FetchParse parsed = parseFetchItems(c.args.at(at), modifiers, uid);
    // Returning the error text lets accepted and refused forms share one table.
    if (!parsed.request)
        return parsed.error;
    // Indexed by the value of FetchItem::Kind, so the order must match the enumerators.
    // BodySection has no name here and is handled before the lookup.
    static const char* names[] = {"FLAGS", "UID", "INTERNALDATE", "RFC822.SIZE", "ENVELOPE", "BODY",
                                  "BODYSTRUCTURE", "MODSEQ", "RFC822", "RFC822.HEADER", "RFC822.TEXT"};
    std::string out;
    for (const FetchItem& item : parsed.request->items) {
        if (!out.empty())
            out += ' ';
        if (item.kind == FetchItem::Kind::BodySection) {
            // A body item holds only an index into the request's sections. Peeking does not show
            // in the response name, so a prefix marks it here.
            const FetchBodyItem& body = parsed.request->sections[item.section];
            out += (body.peek ? "peek:" : "") + body.responseName();
        } else {
            out += names[static_cast<int>(item.kind)];
        }
    }
    // Tests whether a value is present, not whether it is non-zero: CHANGEDSINCE 0 must still give
    // "since:0".
    if (parsed.request->changedSince)
        out += " since:" + std::to_string(*parsed.request->changedSince);
    if (parsed.request->vanished)
        out += " vanished";
    return out;
}

TEST(ImapFetchItems, AttributesAsAsked)
{
    struct Case { std::string_view command; std::string_view items; };
    // The answer to a partial names only its start, so <0.512> becomes <0>. MODSEQ is added once
    // even if it was also asked for. ALL is a macro only when it stands alone, not inside a list.
    // The 20-digit CHANGEDSINCE does not fit in 64 bits, and VANISHED needs both UID FETCH and
    // CHANGEDSINCE.
    const Case cases[] = {
        {"a FETCH 1 all", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE"},
        {"a FETCH 1 FAST", "FLAGS INTERNALDATE RFC822.SIZE"},
        {"a FETCH 1 FULL", "FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODY"},
        {"a FETCH 1 (UID RFC822.SIZE BODYSTRUCTURE)", "UID RFC822.SIZE BODYSTRUCTURE"},
        {"a FETCH 1 BODY[]", "BODY[]"},
        {"a FETCH 1 (BODY.PEEK[HEADER.FIELDS (From \"To\")]<0.512>)", "peek:BODY[HEADER.FIELDS (FROM TO)]<0>"},
        {"a FETCH 1 body.peek[1.2.mime]", "peek:BODY[1.2.MIME]"},
        {"a FETCH 1 BODY[2.HEADER.FIELDS.NOT (X-A)]", "BODY[2.HEADER.FIELDS.NOT (X-A)]"},
        {"a FETCH 1 (RFC822 RFC822.HEADER RFC822.TEXT)", "RFC822 RFC822.HEADER RFC822.TEXT"},
        // UID FETCH always answers with the UID; CHANGEDSINCE with MODSEQ.
        {"a UID FETCH 1:* FLAGS", "UID FLAGS"},
        {"a UID FETCH 1:* (FLAGS) (CHANGEDSINCE 12345 VANISHED)", "UID FLAGS MODSEQ since:12345 vanished"},
        {"a FETCH 1 (FLAGS MODSEQ) (CHANGEDSINCE 0)", "FLAGS MODSEQ since:0"},
        // Refused forms.
        {"a FETCH 1 ()", kFetchBadItem},
        {"a FETCH 1 (ALL)", kFetchBadItem},
        {"a FETCH 1 FLAG", kFetchBadItem},
        {"a FETCH 1 \"FLAGS\"", kFetchBadItem},
        {"a FETCH 1 BINARY[1]", kFetchBadItem},
        {"a FETCH 1 BODY[MIME]", kFetchBadSection},
        {"a FETCH 1 BODY[0]", kFetchBadSection},
        {"a FETCH 1 BODY[1.]", kFetchBadSection},
        {"a FETCH 1 BODY[01]", kFetchBadSection},
        {"a FETCH 1 BODY[HEADER.FIELDS]", kFetchBadSection},
        {"a FETCH 1 BODY[HEADER.FIELDS ()]", kFetchBadSection},
        {"a FETCH 1 BODY[TEXT (A)]", kFetchBadSection},
        {"a FETCH 1 BODY[FOO]", kFetchBadSection},
        {"a FETCH 1 FLAGS (CHANGEDSINCE)", kFetchBadModifier},
        {"a FETCH 1 FLAGS (CHANGEDSINCE x)", kFetchBadModifier},
        {"a FETCH 1 FLAGS (CHANGEDSINCE 99999999999999999999)", kFetchBadModifier},
        {"a FETCH 1 FLAGS (CHANGEDSINCE 1 VANISHED)", kFetchVanishedAlone},
        {"a UID FETCH 1 FLAGS (VANISHED)", kFetchVanishedAlone},
    };
    for (const Case& c : cases)
        EXPECT_EQ(items(c.command), c.items) << c.command;
}

TEST(ImapFetchItems, WhatSetsSeenAndNeedsTheMessage)
{
    struct Case { std::string_view command; bool seen; bool bytes; };
    // The two answers are independent: BODY.PEEK[] and RFC822.HEADER need the message bytes yet
    // leave \Seen alone, while the first row is answered from the structure without the bytes.
    const Case cases[] = {
        {"a FETCH 1 (FLAGS ENVELOPE BODYSTRUCTURE RFC822.SIZE)", false, false},
        {"a FETCH 1 BODY.PEEK[]", false, true},
        {"a FETCH 1 RFC822.HEADER", false, true},
        {"a FETCH 1 BODY[TEXT]", true, true},
        {"a FETCH 1 RFC822", true, true},
        {"a FETCH 1 RFC822.TEXT", true, true},
    };
    for (const Case& c : cases) {
        ParsedCommand cmd = command(c.command);
        FetchParse parsed = parseFetchItems(cmd.args.at(1), nullptr, false);
        // The request is dereferenced next, so a row that does not parse ends the test.
        ASSERT_TRUE(parsed.request) << c.command;
        EXPECT_EQ(parsed.request->setsSeen(), c.seen) << c.command;
        EXPECT_EQ(parsed.request->needsBytes(), c.bytes) << c.command;
    }
}

} // namespace
