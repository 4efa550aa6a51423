#pragma once
// A message's MIME structure, parsed once from the bytes IMAP sends for it
// and kept in a compact serialised form, so that FETCH ENVELOPE,
// BODYSTRUCTURE, sections and SEARCH on its header fields never parse the
// message again. Offsets are into those bytes: a mail file's bytes go
// through wireForm() (mail_wire_form.h) first, and size() is then the
// RFC822.SIZE, the length of BODY[].

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postbox::imap {

using Parameters = std::vector<std::pair<std::string, std::string>>;

// The envelope's header fields, unfolded, as they stand in the header.
struct Envelope {
    enum Field : std::uint8_t { Date, Subject, From, Sender, ReplyTo, To, Cc, Bcc, InReplyTo, MessageId, kCount };
    std::string fields[kCount];
    std::uint16_t present = 0; // bit per field

    bool has(Field f) const { return present & (1u << f); }
    const std::string& get(Field f) const { return fields[f]; }
    void set(Field f, std::string value)
    {
        fields[f] = std::move(value);
        present |= static_cast<std::uint16_t>(1u << f);
    }
};

struct BodyPart {
    // [headerStart, bodyStart) is the part's header with the empty line
    // that ends it; [bodyStart, bodyEnd) its body.
    std::uint32_t headerStart = 0;
    std::uint32_t bodyStart = 0;
    std::uint32_t bodyEnd = 0;
    std::uint32_t lines = 0;      // of the body
    std::uint32_t childCount = 0; // parts of a multipart; 1 for message/rfc822
    std::uint32_t next = 0;       // index of the next sibling, 0 for none
    std::uint32_t envelope = 0;   // 1 + index into envelopes for a message's own node
    bool typeGiven = false;       // the part had a Content-Type field

    std::string type = "text";
    std::string subtype = "plain";
    Parameters params;
    std::optional<std::string> id, description, encoding, md5, location, language;
    std::optional<std::string> disposition;
    Parameters dispositionParams;

    bool isMultipart() const;
    bool isMessage() const; // message/rfc822 with a parsed message inside
};

class MessageStructure {
public:
    // Parses the message as IMAP sends it (offsets are 32 bits: mail files
    // are far below 4 GiB).
    static MessageStructure parse(std::string_view message);

    std::string serialize() const;
    // Empty for bytes that are not a serialised structure of this version.
    static std::optional<MessageStructure> deserialize(std::string_view bytes);
    // The envelope text of a serialised structure, read without the rest
    // (FETCH ENVELOPE of many messages).
    static std::optional<std::string_view> cachedEnvelope(std::string_view bytes);
    // One field of the message's own envelope in a serialised structure,
    // read in place without the rest (SEARCH FROM, SUBJECT ... of many messages).
    struct CachedField {
        bool valid = false;   // the bytes are a structure of this version
        bool present = false; // the message has the field
        bool folded = false;  // value is the field's searchText()
        std::string_view value;
    };
    static CachedField cachedEnvelopeField(std::string_view bytes, Envelope::Field field);

    // parts[0] is the message itself: its header and body; a multipart's
    // parts follow it in order, each followed by its own parts; a
    // message/rfc822 part is followed by the message inside it.
    const std::vector<BodyPart>& parts() const { return parts_; }
    const Envelope& envelope() const { return envelopes_.front(); }
    const Envelope& envelopeOf(const BodyPart& part) const { return envelopes_[part.envelope - 1]; }
    // The message's ENVELOPE as FETCH writes it, made once when parsed.
    const std::string& envelopeText() const { return envelopeText_; }
    std::uint32_t size() const { return parts_.front().bodyEnd; } // RFC822.SIZE
    // The text SEARCH compares for an address or subject field of the
    // message's envelope, decoded and case-folded, where it differs from the
    // field as it stands in more than ASCII case (encoded words, other
    // letters); null for the others.
    const std::string* searchText(Envelope::Field field) const;
    // The day the Date field names, in its own time zone (days since
    // 1970-01-01), or none when it has none or it cannot be read.
    std::optional<long> sentDay() const;

    // The part a list of part numbers names, following the rules for
    // multiparts and message/rfc822 parts; empty numbers name the message.
    // Returns the index into parts(), or -1.
    long find(const std::vector<std::uint32_t>& numbers) const;
    // The index of part number n (from 1) of the multipart at index, or -1.
    long child(long index, std::uint32_t n) const;

private:
    friend class StructureBuilder;
    friend class StructureCodec;
    std::vector<BodyPart> parts_;
    std::vector<Envelope> envelopes_;
    std::string envelopeText_;
    std::string searchText_[Envelope::kCount];
    std::uint16_t searchTextPresent_ = 0; // bit per field
    long sentDay_ = kNoDay;
    static constexpr long kNoDay = INT32_MIN;
};

} // namespace postbox::imap
