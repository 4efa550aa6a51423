// The cached form of a message's structure: a version byte, then varints and
// length-prefixed strings. Reading checks every length, offset and index, so
// that a damaged cache entry is refused (and the message parsed again), never
// followed out of bounds.

#include <cstring>

#include "protocol/imap/message_structure.h"

namespace postbox::imap {

namespace {

// Packs a MessageStructure into a compact byte string, rebuilds it, and picks single values out of
// the bytes without rebuilding the whole. Writer and Reader mirror each other, so
// StructureCodec::write and read must handle the fields in exactly the same order. A failed read
// sets one flag that stays set, after which strings come back empty and counts zero; callers test
// ok() before using the result. read finally checks how the parts refer to each other, while the
// two cachedEnvelope functions walk only as far as they need.
constexpr char kMagic = 'S';
// The cachedEnvelope functions rely on the layout too. Any change to it needs a new number here,
// so that older entries are refused rather than misread.
constexpr char kVersion = 2;

// Each value is a bit position in the stored flags, so reordering changes the format, and
// kOptionalFields must keep the same order.
enum Optional : std::uint8_t { Id, Description, Encoding, Md5, Location, Language, Disposition, kOptionals };

std::optional<std::string> BodyPart::*const kOptionalFields[kOptionals] = {
    &BodyPart::id, &BodyPart::description, &BodyPart::encoding, &BodyPart::md5,
    &BodyPart::location, &BodyPart::language, &BodyPart::disposition,
};

class Writer {
public:
    // Seven bits go into each byte, lowest first, and the high bit says that more follow. 300
    // gives 0x80 | 0x2c = 0xac, then the remaining 2 as 0x02.
    void number(std::uint64_t n)
    {
        while (n >= 0x80) {
            out += static_cast<char>(0x80 | (n & 0x7f));
            n >>= 7;
        }
        out += static_cast<char>(n);
    }
    void text(std::string_view s)
    {
        number(s.size());
        out.append(s);
    }
    void params(const Parameters& list)
    {
        number(list.size());
        for (const auto& [name, value] : list) {
            text(name);
            text(value);
        }
    }
    std::string out;
};

// Holds only a view, so the input must outlive the reader.
class Reader {
public:
    explicit Reader(std::string_view in) : in_(in) {}
    bool ok() const { return ok_; }
    bool atEnd() const { return in_.empty(); }

    std::uint64_t number()
    {
        std::uint64_t n = 0;
        // Ten rounds cover 64 bits. Running out of input and a tenth byte that still announces
        // another both end in the failure below.
        for (int shift = 0; shift < 64; shift += 7) {
            if (in_.empty())
                break;
            auto byte = static_cast<unsigned char>(in_.front());
            in_.remove_prefix(1);
            n |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
            if (!(byte & 0x80))
                return n;
        }
        ok_ = false;
        return 0;
    }
    // A value that is too large still returns its low 32 bits, so the result means nothing until
    // ok() has been checked.
    std::uint32_t number32()
    {
        std::uint64_t n = number();
        if (n > UINT32_MAX)
            ok_ = false;
        return static_cast<std::uint32_t>(n);
    }
    std::string text()
    {
        std::uint64_t n = number();
        // A failed number() returns 0, which would pass for an empty string if ok_ were not tested
        // as well.
        if (!ok_ || n > in_.size()) {
            ok_ = false;
            return {};
        }
        std::string s(in_.substr(0, n));
        in_.remove_prefix(n);
        return s;
    }
    // The next length-prefixed string in place.
    std::string_view view()
    {
        std::uint64_t n = number();
        if (!ok_ || n > in_.size()) {
            ok_ = false;
            return {};
        }
        std::string_view s = in_.substr(0, n);
        in_.remove_prefix(n);
        return s;
    }
    // A count of things each at least min bytes long.
    std::size_t count(std::size_t min)
    {
        std::uint64_t n = number();
        // Bounding the count by the bytes left keeps a damaged one from causing a huge allocation:
        // with 30 bytes left and min 12, at most 2 passes. min must not be zero.
        if (!ok_ || n > in_.size() / min) {
            ok_ = false;
            return 0;
        }
        return static_cast<std::size_t>(n);
    }
    Parameters params()
    {
        Parameters list(count(2));
        for (auto& [name, value] : list) {
            name = text();
            value = text();
        }
        return list;
    }

private:
    std::string_view in_;
    bool ok_ = true;
};

} // namespace

class StructureCodec {
public:
    static std::string write(const MessageStructure& s)
    {
        Writer w;
        w.out += kMagic;
        w.out += kVersion;
        w.text(s.envelopeText_);
        // Stored as the distance from kNoDay, so a missing day becomes 0 and takes one byte; read
        // adds kNoDay back.
        w.number(static_cast<std::uint64_t>(static_cast<std::int64_t>(s.sentDay_) - MessageStructure::kNoDay));
        w.number(s.searchTextPresent_);
        for (int f = 0; f < Envelope::kCount; ++f)
            if (s.searchTextPresent_ & (1u << f))
                w.text(s.searchText_[f]);
        w.number(s.envelopes_.size());
        for (const Envelope& e : s.envelopes_) {
            w.number(e.present);
            for (int f = 0; f < Envelope::kCount; ++f)
                if (e.has(static_cast<Envelope::Field>(f)))
                    w.text(e.fields[f]);
        }
        w.number(s.parts_.size());
        for (const BodyPart& p : s.parts_) {
            w.number(p.headerStart);
            w.number(p.bodyStart - p.headerStart);
            w.number(p.bodyEnd - p.bodyStart);
            w.number(p.lines);
            w.number(p.childCount);
            w.number(p.next);
            w.number(p.envelope);
            // Bit 0 is typeGiven and bit o + 1 is optional field o: a given type with only
            // Encoding (2) set makes 1 | 2 << 2 = 9.
            unsigned flags = p.typeGiven ? 1 : 0;
            for (int o = 0; o < kOptionals; ++o)
                if (p.*kOptionalFields[o])
                    flags |= 2u << o;
            w.number(flags);
            w.text(p.type);
            w.text(p.subtype);
            w.params(p.params);
            for (int o = 0; o < kOptionals; ++o)
                if (p.*kOptionalFields[o])
                    w.text(*(p.*kOptionalFields[o]));
            w.params(p.dispositionParams);
        }
        // out is a member, so returning it without the move would copy the whole string.
        return std::move(w.out);
    }

    static std::optional<MessageStructure> read(std::string_view bytes)
    {
        if (bytes.size() < 2 || bytes[0] != kMagic || bytes[1] != kVersion)
            return std::nullopt;
        Reader r(bytes.substr(2));
        MessageStructure s;
        s.envelopeText_ = r.text();
        std::uint64_t day = r.number();
        s.sentDay_ = static_cast<long>(static_cast<std::int64_t>(day) + MessageStructure::kNoDay);
        s.searchTextPresent_ = static_cast<std::uint16_t>(r.number() & ((1u << Envelope::kCount) - 1));
        for (int f = 0; f < Envelope::kCount; ++f)
            if (s.searchTextPresent_ & (1u << f))
                s.searchText_[f] = r.text();
        s.envelopes_.resize(r.count(1));
        for (Envelope& e : s.envelopes_) {
            e.present = static_cast<std::uint16_t>(r.number() & ((1u << Envelope::kCount) - 1));
            for (int f = 0; f < Envelope::kCount; ++f)
                if (e.has(static_cast<Envelope::Field>(f)))
                    e.fields[f] = r.text();
        }
        // A part takes at least twelve bytes: eight numbers, two string lengths and two parameter
        // counts.
        s.parts_.resize(r.count(12));
        for (BodyPart& p : s.parts_) {
            p.headerStart = r.number32();
            // If this sum or the next wraps, it comes out below its start, which consistent()
            // refuses.
            p.bodyStart = p.headerStart + r.number32();
            p.bodyEnd = p.bodyStart + r.number32();
            p.lines = r.number32();
            p.childCount = r.number32();
            p.next = r.number32();
            p.envelope = r.number32();
            std::uint64_t flags = r.number();
            p.typeGiven = flags & 1;
            p.type = r.text();
            p.subtype = r.text();
            p.params = r.params();
            for (int o = 0; o < kOptionals; ++o)
                if (flags & (2u << o))
                    p.*kOptionalFields[o] = r.text();
            p.dispositionParams = r.params();
        }
        // Left-over bytes are refused just like missing ones. consistent() comes last because it
        // needs completely read values.
        if (!r.ok() || !r.atEnd() || !consistent(s))
            return std::nullopt;
        return s;
    }

private:
    // Offsets nest inside the message, siblings and children point forward
    // and stay inside the list, envelopes exist, and the first part is a message.
    static bool consistent(const MessageStructure& s)
    {
        if (s.parts_.empty() || s.envelopes_.empty() || s.parts_[0].envelope != 1 || s.parts_[0].headerStart != 0)
            return false;
        const std::uint64_t size = s.parts_[0].bodyEnd;
        const std::size_t count = s.parts_.size();
        for (std::size_t i = 0; i < count; ++i) {
            const BodyPart& p = s.parts_[i];
            if (p.bodyStart < p.headerStart || p.bodyEnd < p.bodyStart || p.bodyEnd > size)
                return false;
            // 0 means no further sibling. Any other value must exceed i, so following next cannot
            // loop.
            if (p.next != 0 && (p.next <= i || p.next >= count))
                return false;
            // Envelope numbers start at 1, with 0 for none, so a number equal to the size is still
            // valid.
            if (p.envelope > s.envelopes_.size())
                return false;
            // Children start right behind their parent: part 3 of 10 has room for at most 6.
            if (p.childCount > 0 && (i + 1 >= count || p.childCount > count - i - 1))
                return false;
            if (p.isMessage() && s.parts_[i + 1].envelope == 0)
                return false;
        }
        return true;
    }
};

std::string MessageStructure::serialize() const
{
    return StructureCodec::write(*this);
}

std::optional<MessageStructure> MessageStructure::deserialize(std::string_view bytes)
{
    return StructureCodec::read(bytes);
}

// Relies on the envelope text being stored first. Only its length is checked, so damage further on
// goes unnoticed, and the result points into bytes.
std::optional<std::string_view> MessageStructure::cachedEnvelope(std::string_view bytes)
{
    if (bytes.size() < 2 || bytes[0] != kMagic || bytes[1] != kVersion)
        return std::nullopt;
    bytes.remove_prefix(2);
    Reader r(bytes);
    std::uint64_t size = r.number();
    // Works out how many bytes the length itself took: 300 is shifted once to 2, so header becomes
    // 2.
    std::size_t header = 1;
    for (std::uint64_t n = size; n >= 0x80; n >>= 7)
        ++header;
    if (!r.ok() || size > bytes.size() - header)
        return std::nullopt;
    return bytes.substr(header, size);
}

// Steps over what is stored before the wanted field of the first envelope, preferring the folded
// search text to the envelope's own. A result that is valid but not present means the entry was
// readable and lacks the field.
MessageStructure::CachedField MessageStructure::cachedEnvelopeField(std::string_view bytes, Envelope::Field field)
{
    if (bytes.size() < 2 || bytes[0] != kMagic || bytes[1] != kVersion)
        return {};
    Reader r(bytes.substr(2));
    r.view();   // the envelope text
    r.number(); // the sent day
    CachedField out;
    const std::uint64_t folded = r.number();
    // The loop goes on after a match, because the envelopes begin only behind the last search
    // text.
    for (int f = 0; f < Envelope::kCount && r.ok(); ++f) {
        if (!(folded & (1u << f)))
            continue;
        std::string_view value = r.view();
        if (f == field) {
            out.folded = true;
            out.value = value;
        }
    }
    if (!r.ok() || r.count(1) == 0)
        return {};
    const std::uint64_t present = r.number();
    // Stops at the wanted field; whatever follows is neither read nor checked.
    for (int f = 0; f <= field && r.ok(); ++f) {
        if (!(present & (1u << f)))
            continue;
        std::string_view value = r.view();
        if (f == field) {
            out.present = true;
            if (!out.folded)
                out.value = value;
        }
    }
    if (!r.ok())
        return {};
    // Drops a folded text whose field the first envelope does not have.
    if (!out.present)
        out = CachedField{};
    out.valid = true;
    return out;
}

} // namespace postbox::imap
