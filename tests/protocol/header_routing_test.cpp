// Who a collected message goes to and who sent it, from whole header blocks as
// providers' servers write them.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "protocol/provider/header_routing.h"
#include "protocol/mail_delivery.h"
#include "support/temp_folder.h"

namespace postbox {
namespace {

// A row pairs a header block with the route expected from it: routeHeaderBlock reads the block for
// the account "office", postboxNameOf turns each recipient into a postbox name, and names and
// sender are compared with the row. The tests further down put a stored mail file in front of that
// step, read through readHeaderBlock, which cuts the header out of the file before it is routed.
struct RoutingCase {
    const char* name;
    const char* header;
    std::vector<std::string> postboxes;  // postboxNameOf of each recipient, in order
    // Keeps its angle brackets. An empty string means that the header names no sender, while "<>"
    // is a Return-Path that is present and null, which wins over the From field.
    const char* sender;
};

// Together the rows fix the precedence. X-Original-To beats Delivered-To and To; Delivered-To
// counts without the account's own address, and if nothing is left there, Envelope-To is read. To,
// Cc and the Resent fields count only where no envelope field gives a recipient, so an empty
// X-Original-To does not stop the search.
const RoutingCase kCases[] = {
    {"x_original_to_wins", "Return-Path: <a@example.net>\r\nDelivered-To: office@provider.test\r\n"
                           "X-Original-To: fred@office.test\r\nTo: maria@office.test\r\n",
     {"fred"}, "<a@example.net>"},
    {"folded_field", "X-Original-To:\r\n fred@office.test\r\nFrom: b@example.net\r\n", {"fred"}, "<b@example.net>"},
    {"several_delivered_to_without_the_account",
     "Delivered-To: fred@office.test\r\nDelivered-To: office@provider.test\r\nDelivered-To: maria@office.test\r\n"
     "To: nobody@office.test\r\n",
     {"fred", "maria"}, ""},
    {"account_alone_in_delivered_to_falls_to_envelope_to",
     "Delivered-To: OFFICE@provider.test\r\nEnvelope-To: maria@office.test, fred@office.test\r\nTo: x@office.test\r\n",
     {"maria", "fred"}, ""},
    {"x_envelope_to_after_envelope_to", "X-Envelope-To: <fred@office.test>\r\nTo: maria@office.test\r\n", {"fred"},
     ""},
    {"no_envelope_field_takes_every_header_recipient",
     "From: \"Sender, Name\" <s@example.net>\r\nTo: fred@office.test,\r\n\t\"Maria M.\" <maria@office.test>\r\n"
     "Cc: anna@office.test (Anna)\r\nResent-To: rt@office.test\r\nResent-Cc: rc@office.test\r\n",
     {"fred", "maria", "anna", "rt", "rc"}, "<s@example.net>"},
    {"quoted_local_part", "To: \"fred\"@office.test, \"ma\\\"ria\"@office.test\r\n", {"fred", "ma\"ria"}, ""},
    {"encoded_display_name_and_comment",
     "To: =?UTF-8?Q?Fr=C3=A9d=C3=A9ric?= <fred@office.test>, =?ISO-8859-1?B?TWFyaWE=?= <maria@office.test> "
     "(office)\r\nFrom: =?UTF-8?B?w4lsaXNl?= <elise@example.net>\r\n",
     {"fred", "maria"}, "<elise@example.net>"},
    {"group_members", "To: team: fred@office.test, maria@office.test;, undisclosed-recipients:;\r\n",
     {"fred", "maria"}, ""},
    {"none_at_all", "Subject: no recipients here\r\nFrom: s@example.net\r\n", {}, "<s@example.net>"},
    {"empty_envelope_field_falls_through", "X-Original-To: \r\nTo: fred@office.test\r\n", {"fred"}, ""},
    {"null_return_path", "Return-Path: <>\r\nFrom: mailer-daemon@example.net\r\nTo: fred@office.test\r\n",
     {"fred"}, "<>"},
    {"lf_line_ends", "X-Original-To: maria@office.test\nFrom: s@example.net\n", {"maria"}, "<s@example.net>"},
    {"field_names_in_any_case", "x-original-to: fred@office.test\r\n", {"fred"}, ""},
    // A bare CR inside a quoted local part: passed over, the next address counts.
    {"control_byte_in_an_address", "To: \"fr\red\"@office.test, maria@office.test\r\n", {"maria"}, ""},
};

// Carries no state; it ties the row type to the suite name, which TEST_P and
// INSTANTIATE_TEST_SUITE_P must both use.
class HeaderRouting : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(HeaderRouting, NamesThePostboxesAndTheSender)
{
    const RoutingCase& c = GetParam();
    const HeaderRoute route = routeHeaderBlock(c.header, "office");
    std::vector<std::string> names;
    for (const auto& recipient : route.recipients)
        names.push_back(postboxNameOf(recipient));
    // Whole vectors are compared, so a wrong order or a repeated recipient fails as well as a
    // missing one.
    EXPECT_EQ(names, c.postboxes);
    EXPECT_EQ(route.sender, c.sender);
}

// GoogleTest takes the row's name as part of the test name, so names must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Headers, HeaderRouting, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HeaderRoutingAccount, AnAccountWrittenAsAnAddressExcludesOnlyThatAddress)
{
    const auto route = routeHeaderBlock(
        "Delivered-To: office@provider.test\r\nDelivered-To: office@office.test\r\n", "office@provider.test");
    ASSERT_EQ(route.recipients.size(), 1u);
    EXPECT_EQ(route.recipients[0], "office@office.test");
}

// The header block as the collector reads it back from a stored mail file:
// dot-stuffed SMTP data, cut at the empty line, bounded.
TEST(HeaderBlockFromMailFile, UndoesTheTransparencyPeriodAndStopsAtTheBody)
{
    testing::TempFolder folder;
    const std::string path = folder.file("1.pof");
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before it is read back. Binary mode keeps each CRLF as written.
    std::ofstream(path, std::ios::binary) << "X-Original-To: fred@office.test\r\n..Odd: field\r\n\r\n"
                                             "To: maria@office.test\r\n";
    // One of the two leading periods goes, and neither the empty line nor the To line in the body
    // is part of the block.
    EXPECT_EQ(readHeaderBlock(path), "X-Original-To: fred@office.test\r\n.Odd: field\r\n");
    const auto route = routeHeaderBlock(readHeaderBlock(path), "office");
    ASSERT_EQ(route.recipients.size(), 1u);
    EXPECT_EQ(route.recipients[0], "fred@office.test");
}

// The file has no empty line, so only the limit ends the block. The first 74 lines take 4060 bytes
// (10 of 54 and 64 of 55), and the next would pass 4096.
TEST(HeaderBlockFromMailFile, AnEndlessHeaderIsCutAtItsLastWholeLine)
{
    testing::TempFolder folder;
    const std::string path = folder.file("2.pof");
    {
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < 10000; ++i)
            out << "X-Filler-" << i << ": " << std::string(40, 'x') << "\r\n";
    }
    const std::string block = readHeaderBlock(path, 4096);
    EXPECT_LE(block.size(), 4096u);
    // An empty block must stop the test here, since size() - 2 would wrap around below.
    ASSERT_FALSE(block.empty());
    EXPECT_EQ(block.substr(block.size() - 2), "\r\n");
}

// However long one field is, the fields below it are read: a field that does
// not fit is left out whole.
TEST(HeaderBlockFromMailFile, AFieldOverTheLimitHidesNoFieldBelowIt)
{
    testing::TempFolder folder;
    const std::string path = folder.file("3.pof");
    {
        std::ofstream out(path, std::ios::binary);
        // X-Long is too long in one line, X-Folded only through its continuation line, which
        // starts with spaces. Leaving out just that line would keep "X-Folded: y" in the block, so
        // the field has to go as a unit.
        out << "Return-Path: <a@example.net>\r\nX-Long: " << std::string(300 * 1024, 'x') << "\r\n"
            << "X-Folded: y\r\n" << std::string(300 * 1024, ' ') << "z\r\n"
            << "X-Original-To: fred@office.test\r\n\r\nTo: maria@office.test\r\n";
    }
    const std::string block = readHeaderBlock(path);
    EXPECT_EQ(block, "Return-Path: <a@example.net>\r\nX-Original-To: fred@office.test\r\n");
    const auto route = routeHeaderBlock(block, "office");
    // Stops the test before recipients[0] is read from an empty list.
    ASSERT_EQ(route.recipients.size(), 1u);
    EXPECT_EQ(route.recipients[0], "fred@office.test");
}

}  // namespace
}  // namespace postbox
