// The IMAP command parser and what reads its arguments: any bytes, the first
// of which picks the size of the pieces the rest is fed in. What must hold:
//  - fed in pieces and fed whole, the parser gives the same events, and it
//    consumes every byte it is given except while an event waits;
//  - an error's message is one of the fixed texts, and a fatal error comes
//    only from a literal too large;
//  - FETCH attributes, SEARCH programs and sequence sets parse or are
//    refused without fault, and a parsed sequence set resolves to sorted,
//    disjoint ranges inside the folder;
//  - a literal of APPEND parsed as a message gives a structure whose cached
//    form reads back to the same bytes (its envelope and each envelope field
//    read in place too), whose sections lie inside the message, and whose
//    BODYSTRUCTURE can be written.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "protocol/imap/imap_body_structure.h"
#include "protocol/imap/imap_envelope.h"
#include "protocol/imap/imap_fetch_items.h"
#include "protocol/imap/imap_parser.h"
#include "protocol/imap/imap_search.h"
#include "protocol/imap/imap_sequence_set.h"
#include "protocol/imap/message_section.h"
#include "protocol/imap/message_structure.h"

namespace {

using namespace postbox::imap;

std::string describe(const Argument& a)
{
    std::string out = std::to_string(static_cast<int>(a.kind)) + ":" + a.text;
    if (a.hasPartial)
        out += "<" + std::to_string(a.partialOffset) + "." + std::to_string(a.partialLength) + ">";
    out += "[";
    for (const Argument& item : a.items)
        out += describe(item) + ",";
    return out + "]";
}

std::string describe(const ParseEvent& e)
{
    std::string out = std::to_string(static_cast<int>(e.kind)) + "|" + e.tag + "|" + e.message + "|" +
                      (e.fatal ? "F" : "") + "|" + e.line + "|" + e.command.tag + "|" + e.command.name;
    for (const Argument& a : e.command.args)
        out += " " + describe(a);
    return out;
}

void checkSequenceSet(const std::string& text)
{
    auto set = SequenceSet::parse(text);
    if (!set)
        return;
    for (std::uint32_t max : {0u, 1u, 7u, 4294967295u}) {
        auto ranges = set->resolve(max);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            FUZZ_CHECK(ranges[i].first >= 1 && ranges[i].first <= ranges[i].last && ranges[i].last <= max);
            if (i > 0)
                FUZZ_CHECK(static_cast<std::uint64_t>(ranges[i - 1].last) + 1 < ranges[i].first);
        }
    }
}

void checkMessage(const std::string& bytes)
{
    MessageStructure s = MessageStructure::parse(bytes);
    FUZZ_CHECK(s.size() == bytes.size());
    std::string cached = s.serialize();
    auto back = MessageStructure::deserialize(cached);
    FUZZ_CHECK(back && back->serialize() == cached);
    FUZZ_CHECK(MessageStructure::cachedEnvelope(cached) == s.envelopeText());
    for (int f = 0; f < Envelope::kCount; ++f) {
        const auto field = static_cast<Envelope::Field>(f);
        const auto inPlace = MessageStructure::cachedEnvelopeField(cached, field);
        const std::string* folded = s.searchText(field);
        FUZZ_CHECK(inPlace.valid && inPlace.present == s.envelope().has(field));
        FUZZ_CHECK(inPlace.folded == (folded != nullptr));
        FUZZ_CHECK(inPlace.value == (folded ? *folded : s.envelope().get(field)));
    }
    std::string out;
    appendBodyStructure(out, s, true);
    appendEnvelope(out, s.envelope());
    FUZZ_CHECK(!out.empty());
    for (const BodyPart& p : s.parts())
        FUZZ_CHECK(p.headerStart <= p.bodyStart && p.bodyStart <= p.bodyEnd && p.bodyEnd <= bytes.size());
    SectionSpec spec;
    for (auto text : {SectionSpec::Text::Full, SectionSpec::Text::Header, SectionSpec::Text::Text}) {
        spec.text = text;
        FUZZ_CHECK(sectionBytes(s, bytes, spec).size() <= bytes.size());
    }
    spec.part = {1, 1};
    spec.text = SectionSpec::Text::Mime;
    FUZZ_CHECK(sectionBytes(s, bytes, spec).size() <= bytes.size());
}

void checkCommand(const ParsedCommand& c)
{
    const bool uid = c.name == "UID" && !c.args.empty();
    const std::size_t at = uid ? 1 : 0;
    const std::string verb = uid ? c.args[0].upperAtom() : c.name;
    for (const Argument& a : c.args)
        if (a.kind == ArgumentKind::Atom)
            checkSequenceSet(a.text);
    if (verb == "FETCH" && c.args.size() > at + 1) {
        const Argument* modifiers = c.args.size() > at + 2 ? &c.args[at + 2] : nullptr;
        FetchParse parsed = parseFetchItems(c.args[at + 1], modifiers, uid);
        FUZZ_CHECK(parsed.request.has_value() != (parsed.error != nullptr));
        if (parsed.request)
            for (const FetchBodyItem& item : parsed.request->sections)
                FUZZ_CHECK(!item.responseName().empty());
    } else if (verb == "SEARCH") {
        SearchParse parsed = parseSearch(c.args, at);
        FUZZ_CHECK(parsed.program.has_value() != (parsed.error != nullptr));
    } else if (verb == "APPEND") {
        for (const Argument& a : c.args)
            if (a.kind == ArgumentKind::Literal)
                checkMessage(a.text);
    }
}

std::vector<std::string> run(std::string_view input, std::size_t piece, bool inspect)
{
    ParserLimits limits;
    limits.maxLine = 2048;
    limits.maxLiteral = 4096;
    CommandParser parser(limits);
    std::vector<std::string> events;
    std::size_t at = 0;
    while (at < input.size()) {
        std::size_t n = std::min(piece, input.size() - at);
        std::size_t used = parser.feed(input.substr(at, n));
        FUZZ_CHECK(used <= n);
        at += used;
        if (!parser.hasEvent()) {
            FUZZ_CHECK(used == n);
            continue;
        }
        ParseEvent e = parser.takeEvent();
        if (e.kind == ParseEvent::Kind::Error)
            FUZZ_CHECK(!e.message.empty() && (!e.fatal || e.message == kParseLiteralTooLarge));
        if (e.kind == ParseEvent::Kind::Command) {
            if (inspect)
                checkCommand(e.command);
            if (e.command.name == "IDLE" || e.command.name == "AUTHENTICATE")
                parser.expectLine();
        }
        events.push_back(describe(e));
        if (e.fatal)
            break;
    }
    return events;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t piece = 1 + (data[0] % 16);
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    FUZZ_CHECK(run(input, input.size() + 1, true) == run(input, piece, false));
    return 0;
}
