#include "shell/admin_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace postbox {
namespace {

TEST(AdminProtocol, RequestsKeepEveryByte)
{
    AdminRequest request;
    request.subcommand = "set-names";
    request.arguments = {"fred", std::string("a\0b,:9", 6), ""};
    request.fullName = "Fred, \"the\" 12:Smith";
    request.email = "";
    request.password = std::string("\r\n\0pw", 5);
    request.caFile = "/etc/provider ca.pem";
    request.fingerprint = "";
    request.postbox = "Fred, 3:x";
    auto decoded = decodeAdminRequest(encodeAdminRequest(request));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->subcommand, request.subcommand);
    EXPECT_EQ(decoded->arguments, request.arguments);
    EXPECT_EQ(decoded->fullName, request.fullName);
    EXPECT_EQ(decoded->email, request.email);
    EXPECT_EQ(decoded->password, request.password);
    EXPECT_EQ(decoded->caFile, request.caFile);
    EXPECT_EQ(decoded->fingerprint, request.fingerprint);
    EXPECT_EQ(decoded->postbox, request.postbox);

    // Fields left out stay out.
    auto bare = decodeAdminRequest(encodeAdminRequest(AdminRequest{"postboxes", {}, {}, {}, {}, {}, {}}));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->fullName || bare->email || bare->password || bare->caFile || bare->fingerprint ||
                 bare->postbox);
    EXPECT_TRUE(bare->arguments.empty());
}

TEST(AdminProtocol, RepliesKeepEveryByte)
{
    const AdminReply reply{1, "anyone (default) 0\nfred 3\n", "postbox: Post Box Already Exists"};
    auto decoded = decodeAdminReply(encodeAdminReply(reply));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->status, 1);
    EXPECT_EQ(decoded->out, reply.out);
    EXPECT_EQ(decoded->err, reply.err);
}

TEST(AdminProtocol, MalformedMessagesAreRefused)
{
    const char* requests[] = {
        "",                                     // no subcommand
        "9:postboxes,",                         // a name without its value
        "8:argument,4:fred,",                   // not starting with the subcommand
        "10:subcommand,9:postboxes,5:other,1:x,",  // an unknown field
        "10:subcommand,9:postboxes",            // the last comma missing
        "10:subcommand,10:postboxes,",          // a length past the text
        "10:subcommand,x:postboxes,",           // a length that is no number
        "10:subcommand,:,",                     // no length at all
        "10:subcommand,99999999:x,",            // a length too long to be real
        "10:subcommand,-1:x,",
    };
    for (const char* bytes : requests)
        EXPECT_FALSE(decodeAdminRequest(bytes)) << bytes;

    const char* replies[] = {
        "6:status,1:0,3:out,0:,",                  // err missing
        "6:status,1:x,3:out,0:,3:err,0:,",         // a status that is no number
        "3:out,0:,6:status,1:0,3:err,0:,",         // out of order
        "6:status,1:0,3:out,0:,3:err,0:,1:x,1:y,", // one field too many
    };
    for (const char* bytes : replies)
        EXPECT_FALSE(decodeAdminReply(bytes)) << bytes;
    EXPECT_FALSE(decodeAdminRequest(std::string(kAdminMessageLimit + 1, 'x')));
}

TEST(AdminProtocol, TheSocketPathMustFitAUnixSocketAddress)
{
    EXPECT_EQ(controlSocketPath("/var/lib/wendmoor-postbox/store.sqlite"),
              "/var/lib/wendmoor-postbox/store.sqlite.control");
    EXPECT_EQ(controlSocketPathLimit(), 107u);
    EXPECT_EQ(controlSocketPathProblem(std::string(107, 'a')), "");
    const std::string tooLong(108, 'a');
    EXPECT_EQ(controlSocketPathProblem(tooLong), "the control socket path " + tooLong +
                                                     " is too long (108 bytes, a socket path holds at most 107); "
                                                     "use a store with a shorter path");
}

TEST(AdminProtocol, NoticesAheadOfTheReplyAreTakenOffAsTheyArrive)
{
    const std::string stream = encodeAdminNotice("waiting: \"x\"\n,") + encodeAdminNotice("") +
                               encodeAdminReply(AdminReply{0, "out", ""});
    // Received a byte at a time: each notice once whole, then the reply as it was.
    std::string received;
    std::vector<std::string> notices;
    for (const char byte : stream) {
        received += byte;
        while (auto notice = takeAdminNotice(received))
            notices.push_back(*notice);
    }
    EXPECT_EQ(notices, (std::vector<std::string>{"waiting: \"x\"\n,", ""}));
    const auto reply = decodeAdminReply(received);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->out, "out");
    // A reply's own fields are never taken for a notice.
    std::string plain = encodeAdminReply(AdminReply{1, "", "notice"});
    EXPECT_FALSE(takeAdminNotice(plain));
    EXPECT_EQ(plain, encodeAdminReply(AdminReply{1, "", "notice"}));
}

}  // namespace
}  // namespace postbox
