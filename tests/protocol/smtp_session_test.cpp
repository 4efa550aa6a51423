// How a recipient (an SMTP path or a header address) is cut down to the
// postbox name it is looked up by: the local part of its path.

#include <gtest/gtest.h>

#include "protocol/mail_delivery.h"

using postbox::postboxNameOf;

TEST(RecipientPostboxName, LocalPartOfThePath)
{
    struct Case {
        const char* recipient;
        const char* name;
    };
    const Case cases[] = {
        {"<sales@x.example>", "sales"},
        {"<SALES@x.example>", "SALES"},  // the lookup ignores case, the cut keeps it
        {"sales@x.example", "sales"},    // a header address, or a path without brackets
        {"   <sales@x.example>", "sales"},
        {"\t< sales @x.example>", "sales"},
        // A local part alone names its postbox, as <Postmaster> does.
        {"<sales>", "sales"},
        {"<Postmaster>", "Postmaster"},
        {"<sales >", "sales"},  // blanks before ">" are no part of it
        {"<sales@x.example >", "sales"},
        // Quotes and their escapes go; the quoted text stays whole.
        {"<\"sales\"@x.example>", "sales"},
        {"<\"sa\\\"les\"@x.example>", "sa\"les"},
        {"<\"a@b\"@x.example>", "a@b"},
        {"<\"sales dept\"@x.example>", "sales dept"},
        // A source route is dropped.
        {"<@relay.example:sales@x.example>", "sales"},
        {"<@one.example,@two.example:sales@x.example>", "sales"},
        {"<@relay.example>", ""},
        // Parameters after the path are no part of it.
        {"<sales@x.example> NOTIFY=NEVER ORCPT=rfc822;sales@x.example", "sales"},
        {"<sales> NOTIFY=NEVER", "sales"},
        // A display name before the path.
        {"Sales Dept <sales@x.example>", "sales"},
        {"\"Dept <b>\" <sales@x.example>", "sales"},
        {"<a@b@c>", "a"},
        {"@x.example", ""},
        {"<>", ""},
        {"", ""},
        {"  ", ""},
        {"<<sales@x>", "<sales"},  // names no postbox
    };
    for (const auto& test : cases)
        EXPECT_EQ(postboxNameOf(test.recipient), test.name) << '"' << test.recipient << '"';
}
