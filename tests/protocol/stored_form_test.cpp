// A collected message becomes a mail file that holds it as SMTP data: CR LF
// line ends, the transparency period, no final line end. IMAP literals come
// raw; POP3 data come dot-stuffed up to their "." line. Fed whole and one
// byte at a time, the stored bytes are the same.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "protocol/provider/provider_channel.h"
#include "support/temp_folder.h"

namespace postbox {
namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct FormCase {
    const char* name;
    std::string raw;     // the message as the IMAP server sends it
    std::string stored;  // the mail file
};

const FormCase kCases[] = {
    {"crlf", "a: b\r\n\r\nbody\r\n", "a: b\r\n\r\nbody"},
    {"bare_lf", "a: b\n\nline\nlast\n", "a: b\r\n\r\nline\r\nlast"},
    {"no_final_line_end", "a: b\r\n\r\nend", "a: b\r\n\r\nend"},
    {"periods", ".first\r\nmid.dle\r\n.\r\n..two\r\n", "..first\r\nmid.dle\r\n..\r\n...two"},
    {"empty", "", ""},
    {"only_a_line_end", "\r\n", ""},
    {"bare_cr_kept", "a\rb\r\n", "a\rb"},
};

class StoredForm : public ::testing::TestWithParam<FormCase> {
protected:
    testing::TempFolder folder;

    std::string storeRaw(const std::string& raw, std::size_t piece)
    {
        const std::string path = folder.file("m.pof");
        FileErrorKind error{};
        auto file = File::open(path, FileAccess::Write, FileShare::None, error);
        EXPECT_TRUE(file.has_value());
        StoredFormWriter writer(&*file, false);
        for (std::size_t at = 0; at < raw.size(); at += piece)
            writer.put(raw.data() + at, std::min(piece, raw.size() - at));
        writer.finish();
        file->close();
        EXPECT_EQ(writer.stored(), slurp(path).size());
        return slurp(path);
    }

    // The same message as POP3 sends it (dot-stuffed, CR LF, then "."),
    // through a channel over a real socket, written in pieces of the given size.
    std::string storeDotted(const std::string& stored, std::size_t piece)
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        std::string wire = stored.empty() ? ".\r\n" : stored + "\r\n.\r\n";
        wire += "+OK next\r\n";
        std::thread sender([&] {
            for (std::size_t at = 0; at < wire.size(); at += piece)
                ::send(fds[1], wire.data() + at, std::min(piece, wire.size() - at), MSG_NOSIGNAL);
        });
        ProviderChannel channel(std::make_unique<PlainTransport>(fds[0]), std::chrono::seconds(10), -1);
        const std::string path = folder.file("d.pof");
        FileErrorKind error{};
        auto file = File::open(path, FileAccess::Write, FileShare::None, error);
        StoredFormWriter writer(&*file, true);
        EXPECT_EQ(channel.readDotted(writer), ProviderChannel::Status::Ok);
        writer.finish();
        file->close();
        std::string next;
        EXPECT_EQ(channel.readLine(next, 100), ProviderChannel::Status::Ok);
        EXPECT_EQ(next, "+OK next");  // nothing behind the end line was taken
        sender.join();
        ::close(fds[0]);
        ::close(fds[1]);
        return slurp(path);
    }
};

TEST_P(StoredForm, ImapLiteralWholeAndBytewise)
{
    EXPECT_EQ(storeRaw(GetParam().raw, 1 << 20), GetParam().stored);
    EXPECT_EQ(storeRaw(GetParam().raw, 1), GetParam().stored);
}

TEST_P(StoredForm, Pop3DataWholeAndBytewise)
{
    EXPECT_EQ(storeDotted(GetParam().stored, 1 << 20), GetParam().stored);
    EXPECT_EQ(storeDotted(GetParam().stored, 1), GetParam().stored);
}

INSTANTIATE_TEST_SUITE_P(Messages, StoredForm, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The copies a delivery agent writes for several recipients differ only in
// the envelope fields on top; what lies below them hashes the same.
TEST(StoredFormCopies, EnvelopeFieldsOnTopAreLeftOutOfTheCopyHash)
{
    testing::TempFolder folder;
    auto hashOf = [&](const std::string& raw, std::uint64_t& start) {
        FileErrorKind error{};
        auto file = File::open(folder.file("c.pof"), FileAccess::Write, FileShare::None, error);
        StoredFormWriter writer(&*file, false);
        writer.put(raw.data(), raw.size());
        writer.finish();
        start = writer.copyStart();
        return std::make_pair(writer.copyHash(), writer.copyLength());
    };
    const std::string body = "Received: from x\r\n\tby y\r\nSubject: s\r\n\r\nbody\r\n";
    std::uint64_t startFred = 0, startMaria = 0, startOther = 0;
    const auto fred = hashOf("Return-Path: <a@b>\r\nX-Original-To: fred@o\r\nDelivered-To: fred@o\r\n" + body, startFred);
    const auto maria = hashOf("Return-Path: <a@b>\r\nX-Original-To: maria@o\r\nDelivered-To:\r\n maria@o\r\n" + body,
                              startMaria);
    const auto other = hashOf("X-Original-To: fred@o\r\n" + body + "more\r\n", startOther);
    EXPECT_EQ(fred, maria);
    EXPECT_EQ(startFred, 65u);
    EXPECT_NE(fred, other);
}

}  // namespace
}  // namespace postbox
