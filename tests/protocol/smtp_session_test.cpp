// How a recipient text is cut down to the postbox name it is looked up by.

#include <gtest/gtest.h>

#include "protocol/mail_delivery.h"

using postbox::postboxNameOf;

TEST(SmtpRecipient, CutToPostboxName)
{
    struct Case {
        const char* recipient;
        const char* name;
    };
    const Case cases[] = {
        {"<sales@x.example>", "sales"},
        {"<SALES@x.example>", "SALES"},  // the lookup ignores case, the cut keeps it
        {"sales@x.example", "sales"},
        {"   <sales@x.example>", "sales"},
        {"\t< sales @x.example>", "sales"},
        {"<sales>", "sales>"},  // no "@": the closing bracket stays
        {"Sales Dept <sales@x.example>", "Sales Dept <sales"},
        {"<a@b@c>", "a"},
        {"@x.example", ""},
        {"<>", ">"},
        {"", ""},
        {"  ", ""},
        {"<<sales@x>", "<sales"},  // only one bracket is taken off
    };
    for (const auto& test : cases)
        EXPECT_EQ(postboxNameOf(test.recipient), test.name) << '"' << test.recipient << '"';
}
