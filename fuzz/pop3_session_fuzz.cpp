// A whole POP3 dialogue. Input: byte 0 the send on which the mail reader is
// gone (0: never), byte 1 the file operation that fails (0: none), then
// everything the reader sends, after which it half-closes. The session runs on
// a real socket pair against a real store, with the same messages in place
// before every dialogue:
//   anyone: 1.pof (header and body), 2.pof (no empty line), 3.pof (empty),
//           5.pof (marked deleted by an earlier session), 4.pof (large)
//   sales:  1.pof (shared with anyone), 4.pof (shared)
// After each dialogue: the greeting came first; the lock is free and no
// postbox is still held; every index file reads back as its entries (unless a
// file operation failed); every entry that is still listed has its mail file,
// and a file is gone only when no postbox lists it any more. Without failures
// the replies are exactly those of the command tables, message bytes and
// unique-ids included.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fault_injection.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/gateway_fixture.h"
#include "protocol/pop3/pop3.h"
#include "protocol/pop3/pop3_unique_id.h"
#include "store/postbox_name.h"
#include "store/text.h"

namespace {

using namespace postbox;
using postbox::fuzz::GatewayFixture;

constexpr std::string_view kGreeting = "+OK WENDMOOR POP3 Server Ready\r\n";
constexpr std::size_t kLineLimit = 64 * 1024;  // longest command line taken

struct StoredMessage {
    const char* file;
    std::string content;
};

const std::vector<StoredMessage>& messages()
{
    static const std::vector<StoredMessage> list = {
        {"1.pof", "Subject: one\r\nFrom: <a@example.com>\r\n\r\nbody line\r\n..dotted\r\nlast"},
        {"2.pof", "no empty line\r\nanywhere"},
        {"3.pof", ""},
        // Larger than one send piece, so that its rest is streamed.
        {"4.pof", "Subject: big\r\n\r\n" + std::string(70000, 'x') + "\r\n.."},
        {"5.pof", "marked"},
    };
    return list;
}

struct Listing {
    const char* postbox;
    const char* file;
    MailEntryState state;
};

// In list order: the first entry is message 1.
constexpr Listing kListings[] = {
    {"anyone", "1.pof", MailEntryState::Present},       {"anyone", "2.pof", MailEntryState::Present},
    {"anyone", "5.pof", MailEntryState::MarkedDeleted}, {"anyone", "3.pof", MailEntryState::Present},
    {"anyone", "4.pof", MailEntryState::Present},       {"sales", "4.pof", MailEntryState::Present},
    {"sales", "1.pof", MailEntryState::Present},
};

GatewayFixture& gateway()
{
    static GatewayFixture fixture;
    return fixture;
}

bool exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Puts back the mail files a dialogue removed and every postbox's entries.
void restore(GatewayFixture& fixture)
{
    for (const auto& message : messages()) {
        const std::string path = joinPath(fixture.mailFolder(), message.file);
        if (!exists(path)) {
            FileErrorKind error = FileErrorKind::None;
            auto file = File::open(path, FileAccess::Write, FileShare::None, error);
            FUZZ_CHECK(file.has_value());
            file->write(message.content);
            file->close();
        }
    }
    for (const auto& [key, postbox] : fixture.directory().postboxes())
        postbox->entries().clear();
    // Added last to first, since each entry goes in front.
    for (auto it = std::rbegin(kListings); it != std::rend(kListings); ++it) {
        auto postbox = fixture.directory().find(it->postbox);
        FUZZ_CHECK(postbox != nullptr);
        FUZZ_CHECK(postbox->addEntry("<sender@example.com>", joinPath(fixture.mailFolder(), it->file), 1000,
                                     it->state));
    }
    for (const auto& [key, postbox] : fixture.directory().postboxes())
        FUZZ_CHECK(postbox->saveIndex());
    fixture.drainNotifications();
}

void checkMailFiles(GatewayFixture& fixture)
{
    std::map<std::string, bool> listed;  // path -> still listed somewhere
    for (const auto& [key, postbox] : fixture.directory().postboxes())
        for (const auto& entry : postbox->entries())
            listed[entry.mailFilePath] = listed[entry.mailFilePath] || entry.state != MailEntryState::Deleted;
    for (const auto& [path, stillListed] : listed) {
        if (stillListed)
            FUZZ_CHECK(exists(path));
        else
            FUZZ_CHECK(!exists(path));
    }
}

// The dialogue as the command tables describe it, for a reader that sends the
// input and half-closes, on the messages put in place by restore().
class ExpectedDialogue {
public:
    ExpectedDialogue(std::string_view input, std::string mailFolder) : input_(input), mailFolder_(std::move(mailFolder))
    {
    }

    std::string replies()
    {
        out_ = kGreeting;
        std::string line;
        const char* selected = nullptr;
        bool named = false;    // a USER came: PASS checks its name
        int failures = 0;      // refused logins; the third ends the session
        while (nextLine(line)) {
            const std::string verb = upperCase(line.substr(0, 4));
            const std::string argument = line.size() > 5 ? line.substr(5) : std::string();
            if (verb == "USER") {
                // Every name is accepted; PASS refuses one no postbox has as a wrong password.
                selected = nullptr;
                named = true;
                for (const char* name : {"anyone", "sales", "secret"})
                    if (postboxNameKey(argument) == postboxNameKey(name))
                        selected = name;
                out_ += "+OK User name accepted\r\n";
            } else if (verb == "PASS") {
                if (!named) {
                    out_ += "-ERR Password not accepted\r\n";
                } else if (!selected) {
                    out_ += "-ERR Invalid Password\r\n";
                    if (++failures == 3)
                        return out_;
                } else if (std::string_view(selected) == "secret" && argument != "letmein") {
                    out_ += "-ERR Invalid Password\r\n";
                    if (++failures == 3)
                        return out_;
                } else {
                    out_ += "+OK Password accespted\r\n";
                    transaction(selected);
                    return out_;
                }
            } else if (verb == "QUIT") {
                out_ += "+OK\r\n";
                return out_;
            } else if (verb == "CAPA") {
                out_ += kCapabilities;  // no certificate here: no STLS
            } else {
                out_ += "-ERR Command not understood\r\n";
            }
        }
        return out_;
    }

private:
    struct Message {
        const std::string* content;
        std::string uniqueId;
        bool marked = false;
    };

    static constexpr const char* kCapabilities =
        "+OK Capability list follows\r\nTOP\r\nUIDL\r\nUSER\r\nRESP-CODES\r\nPIPELINING\r\n"
        "IMPLEMENTATION Wendmoor-Postbox\r\n.\r\n";

    // The next command line; a line holding a line break or a zero byte is
    // answered with a syntax error and skipped.
    bool nextLine(std::string& line)
    {
        for (;;) {
            const std::size_t end = input_.find("\r\n", pos_);
            const std::size_t left = input_.size() - pos_;
            if (end == std::string_view::npos ? left >= kLineLimit + 2 : end - pos_ > kLineLimit) {
                out_ += "-ERR Line too long\r\n";
                return false;
            }
            if (end == std::string_view::npos)
                return false;
            const std::string_view raw = input_.substr(pos_, end - pos_);
            pos_ = end + 2;
            if (raw.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos) {
                line = std::string(raw);
                return true;
            }
            out_ += "-ERR Syntax error\r\n";
        }
    }

    static long long number(const std::string& text)
    {
        std::size_t i = text.find_first_not_of(" \t\r\n\v\f");
        if (i == std::string::npos)
            return 0;
        bool negative = false;
        if (text[i] == '+' || text[i] == '-')
            negative = text[i++] == '-';
        long long value = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
            value = value > 100000000000000000LL ? value : value * 10 + (text[i] - '0');
        return negative ? -value : value;
    }

    // The words of a command's arguments, blanks between them skipped.
    static std::vector<std::string> wordsOf(const std::string& text)
    {
        std::vector<std::string> words;
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find(' ', at);
            if (end != at)
                words.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return words;
    }

    static std::string sizeOf(const Message& m) { return std::to_string(m.content->size() + 2); }

    // The header part up to its empty line and at most lines lines of the body.
    static std::string topOf(const std::string& content, long long lines)
    {
        const std::size_t headerEnd = content.find("\r\n\r\n");
        if (headerEnd == std::string::npos)
            return content + "\r\n.\r\n";
        std::size_t cut = headerEnd + 4;
        for (long long i = 0; i < lines; ++i) {
            const std::size_t next = content.find("\r\n", cut);
            if (next == std::string::npos)
                return content + "\r\n.\r\n";
            cut = next + 2;
        }
        return content.substr(0, cut) + ".\r\n";
    }

    void transaction(const char* postbox)
    {
        std::vector<Message> view;
        for (const auto& listing : kListings)
            if (std::string_view(listing.postbox) == postbox && listing.state == MailEntryState::Present)
                for (const auto& message : messages())
                    if (std::string_view(message.file) == listing.file) {
                        // Every entry was listed with the same sender and time: the id tells the files apart.
                        const MailEntry entry{MailEntryState::Present, "<sender@example.com>",
                                              joinPath(mailFolder_, message.file), 1000};
                        view.push_back({&message.content, messageUniqueId(entry, message.content.size() + 2)});
                    }
        const long long n = static_cast<long long>(view.size());
        long long last = 0;
        auto refusal = [&](long long k) -> const char* {
            if (k < 1 || k > n)
                return "-ERR Message does not exist\r\n";
            return view[static_cast<std::size_t>(k - 1)].marked ? "-ERR Message has been deleted\r\n" : nullptr;
        };
        auto totals = [&] {
            long long count = 0, octets = 0;
            for (const auto& m : view)
                if (!m.marked)
                    ++count, octets += static_cast<long long>(m.content->size() + 2);
            return std::to_string(count) + " " + std::to_string(octets);
        };

        std::string line;
        while (nextLine(line)) {
            const std::string verb = upperCase(line.substr(0, 4));
            if (verb == "NOOP") {
                out_ += "+OK\r\n";
            } else if (verb == "STAT") {
                out_ += "+OK " + totals() + "\r\n";
            } else if (verb == "LIST" && line.size() == 4) {
                const std::string t = totals();
                out_ += "+OK " + t.substr(0, t.find(' ')) + " message (" + t.substr(t.find(' ') + 1) + " octets)\r\n";
                for (long long k = 1; k <= n; ++k)
                    if (!view[static_cast<std::size_t>(k - 1)].marked)
                        out_ += std::to_string(k) + " " + sizeOf(view[static_cast<std::size_t>(k - 1)]) + "\r\n";
                out_ += ".\r\n";
            } else if (verb == "UIDL" && line.size() == 4) {
                out_ += "+OK\r\n";
                for (long long k = 1; k <= n; ++k)
                    if (!view[static_cast<std::size_t>(k - 1)].marked)
                        out_ += std::to_string(k) + " " + view[static_cast<std::size_t>(k - 1)].uniqueId + "\r\n";
                out_ += ".\r\n";
            } else if (verb == "CAPA") {
                out_ += kCapabilities;
            } else if (verb == "LIST" || verb == "RETR" || verb == "DELE" || verb == "TOP " || verb == "UIDL") {
                long long k = 0, lines = 0;
                if (verb == "TOP ") {
                    // A message number and a line count in decimal digits, nothing else.
                    const std::vector<std::string> words = wordsOf(line.substr(4));
                    if (words.size() != 2 || words[1].find_first_not_of("0123456789") != std::string::npos) {
                        out_ += "-ERR Command not understood\r\n";
                        continue;
                    }
                    k = number(words[0]);
                    lines = number(words[1]);
                } else {
                    k = number(line.substr(4));
                }
                if (const char* refused = refusal(k)) {
                    out_ += refused;
                    continue;
                }
                Message& m = view[static_cast<std::size_t>(k - 1)];
                if (verb == "LIST") {
                    out_ += "+OK " + std::to_string(k) + " " + sizeOf(m) + "\r\n";
                    continue;
                }
                if (verb == "UIDL") {
                    out_ += "+OK " + std::to_string(k) + " " + m.uniqueId + "\r\n";
                    continue;
                }
                last = std::max(last, k);
                if (verb == "DELE") {
                    m.marked = true;
                    out_ += "+OK Message deleted\r\n";
                } else {
                    out_ += "+OK " + sizeOf(m) + " octets\r\n";
                    out_ += verb == "RETR" ? *m.content + "\r\n.\r\n" : topOf(*m.content, lines);
                }
            } else if (verb == "LAST") {
                out_ += "+OK " + std::to_string(last) + "\r\n";
            } else if (verb == "RSET") {
                for (auto& m : view)
                    m.marked = false;
                last = 0;
                out_ += "+OK\r\n";
            } else if (verb == "QUIT") {
                out_ += "+OK\r\n";
                return;
            } else {
                out_ += "-ERR Command not understood\r\n";
            }
        }
    }

    std::string_view input_;
    std::string mailFolder_;
    std::size_t pos_ = 0;
    std::string out_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    GatewayFixture& fixture = gateway();
    restore(fixture);
    if (size < 2)
        return 0;
    const postbox::fuzz::FaultPlan faults{data[0], data[1]};
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    const std::string replies = postbox::fuzz::runDialogue(
        input, faults, [&](int server) { servePop3Connection(server, fixture.context()); });
    if (std::getenv("FUZZ_TRACE"))
        std::fwrite(replies.data(), 1, replies.size(), stderr);
    if (faults.failSendAt != 1)
        FUZZ_CHECK(replies.compare(0, kGreeting.size(), kGreeting) == 0);
    if (faults.failSendAt == 0 && !postbox::fuzz::fileFaultInjected())
        FUZZ_CHECK(replies == ExpectedDialogue(input, fixture.mailFolder()).replies());
    fixture.checkLockFree();
    fixture.checkPostboxes(!postbox::fuzz::fileFaultInjected());
    checkMailFiles(fixture);
    return 0;
}
