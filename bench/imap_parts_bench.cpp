// The IMAP server's pure pieces on a folder of 10,000 messages: parsing a
// message's structure once, reading it back from its cached form, writing
// ENVELOPE and BODYSTRUCTURE, SEARCH SUBJECT, and parsing a FETCH command.
// The figures per 10,000 are what FETCH 1:* ENVELOPE and SEARCH SUBJECT
// spend outside the store and the socket.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "protocol/imap/imap_body_structure.h"
#include "protocol/imap/imap_envelope.h"
#include "protocol/imap/imap_fetch_items.h"
#include "protocol/imap/imap_parser.h"
#include "protocol/imap/imap_search.h"
#include "protocol/imap/message_structure.h"

namespace {

using namespace postbox::imap;

// Also passed to matches() as both of its last arguments, so it must stay the number of messages
// cachedFolder() builds.
constexpr int kFolder = 10000;

std::string message(int n)
{
    std::string m = "From: \"Sender " + std::to_string(n % 97) + "\" <sender" + std::to_string(n % 97) +
                    "@example.org>\r\nTo: Office <office@wendmoor.test>, ann@wendmoor.test\r\n"
                    "Cc: =?utf-8?q?J=C3=B6rg?= <joerg@example.org>\r\nSubject: Report number " +
                    std::to_string(n) + " for the quarter\r\nDate: Tue, 3 Mar 2026 10:15:00 +0100\r\n"
                    "Message-ID: <m" + std::to_string(n) + "@example.org>\r\nMIME-Version: 1.0\r\n"
                    "Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\n"
                    "Content-Type: text/plain; charset=utf-8\r\n\r\n";
    m += std::string(3000, 'x') + "\r\n--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>x</p>\r\n--b--\r\n";
    return m;
}

// Element i comes from message(i), so the numbers run from 0 to 9999. The list is built on the
// first call and kept until the program ends, which lets callers hold the reference; the raw
// message texts are dropped once serialized.
const std::vector<std::string>& cachedFolder()
{
    static const std::vector<std::string> cached = [] {
        std::vector<std::string> out;
        for (int i = 0; i < kFolder; ++i)
            out.push_back(MessageStructure::parse(message(i)).serialize());
        return out;
    }();
    return cached;
}

// Goes through the serialized form instead of keeping the parsed objects, so it depends on
// deserialize() accepting whatever serialize() wrote: the result is dereferenced unchecked.
const std::vector<MessageStructure>& loadedFolder()
{
    static const std::vector<MessageStructure> loaded = [] {
        std::vector<MessageStructure> out;
        for (const std::string& c : cachedFolder())
            out.push_back(*MessageStructure::deserialize(c));
        return out;
    }();
    return loaded;
}

void ParseStructure(benchmark::State& state)
{
    // Built once before the loop, so that only parse() is timed.
    const std::string m = message(1);
    for (auto _ : state)
        benchmark::DoNotOptimize(MessageStructure::parse(m));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.size()));
}
BENCHMARK(ParseStructure);

// FETCH 1:* ENVELOPE on structures kept in memory: the text made when parsed.
void Envelope10k(benchmark::State& state)
{
    // Fetched before the loop: the first call builds the whole folder, and that time must not
    // count.
    const auto& folder = loadedFolder();
    std::string out;
    for (auto _ : state) {
        // Clearing keeps the string's capacity in the usual standard libraries, so later passes
        // measure the appends and not the buffer's growth.
        out.clear();
        for (const MessageStructure& s : folder)
            out += s.envelopeText();
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(Envelope10k)->Unit(benchmark::kMillisecond);

// The envelope written from its fields each time.
void EnvelopeWritten10k(benchmark::State& state)
{
    const auto& folder = loadedFolder();
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const MessageStructure& s : folder)
            appendEnvelope(out, s.envelope());
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(EnvelopeWritten10k)->Unit(benchmark::kMillisecond);

// The same read from each message's cached form.
void EnvelopeFromCache10k(benchmark::State& state)
{
    // Starts from the serialized strings, so the difference from Envelope10k is the cost of
    // getting each envelope out of its cached form.
    const auto& cached = cachedFolder();
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const std::string& c : cached)
            out += *MessageStructure::cachedEnvelope(c);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(EnvelopeFromCache10k)->Unit(benchmark::kMillisecond);

void BodyStructure10k(benchmark::State& state)
{
    const auto& folder = loadedFolder();
    std::string out;
    for (auto _ : state) {
        out.clear();
        for (const MessageStructure& s : folder)
            appendBodyStructure(out, s, true);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BodyStructure10k)->Unit(benchmark::kMillisecond);

// Answers a search from a structure alone; message() returns nullopt because no raw text is held.
// One object serves the whole folder, and s must be set before size() is called, since that
// dereferences it.
class CachedMessage : public SearchContext {
public:
    const MessageStructure* s = nullptr;
    std::uint32_t n = 0;
    std::uint32_t sequence() const override { return n; }
    std::uint32_t uid() const override { return n; }
    bool hasFlag(std::string_view) const override { return false; }
    std::time_t internalDate() const override { return 0; }
    std::uint64_t size() const override { return s->size(); }
    std::uint64_t modSeq() const override { return 1; }
    const MessageStructure* structure() override { return s; }
    std::optional<std::string_view> message() override { return std::nullopt; }
};

void SearchSubject10k(benchmark::State& state)
{
    const auto& folder = loadedFolder();
    CommandParser parser;
    parser.feed("a SEARCH SUBJECT \"number 777\"\r\n");
    // Parsed once outside the loop, so that the figure covers matching only.
    SearchProgram program = *parseSearch(parser.takeEvent().command.args).program;
    CachedMessage m;
    for (auto _ : state) {
        std::size_t found = 0;
        for (std::uint32_t i = 0; i < folder.size(); ++i) {
            m.s = &folder[i];
            // Sequence numbers start at 1 while the folder is indexed from 0: the message with
            // subject number 777 is folder[777] and has sequence number 778.
            m.n = i + 1;
            // Adds 1 for each match. IMAP compares by substring, so "number 777" fits the subjects
            // numbered 777 and 7770 to 7779, 11 in all.
            found += matches(program, m, kFolder, kFolder);
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(SearchSubject10k)->Unit(benchmark::kMillisecond);

void ParseFetchCommand(benchmark::State& state)
{
    const std::string line = "a123 UID FETCH 1:* (UID FLAGS RFC822.SIZE ENVELOPE BODY.PEEK[HEADER.FIELDS (From To)])\r\n";
    for (auto _ : state) {
        // A new parser each time, so the figure includes its construction and the reading of the
        // line as well as the item list.
        CommandParser parser;
        parser.feed(line);
        ParseEvent e = parser.takeEvent();
        // Index 2 is the parenthesized item list: after UID, FETCH comes first and 1:* second.
        benchmark::DoNotOptimize(parseFetchItems(e.command.args[2], nullptr, true));
    }
}
BENCHMARK(ParseFetchCommand);

} // namespace

BENCHMARK_MAIN();
