// FETCH and UID FETCH, with CHANGEDSINCE and VANISHED. A message's structure
// is parsed once and kept with its state; the structures and mail files of
// many messages are read from the store in one go, and a message's bytes
// only for the attributes that need them. Responses are written straight
// into the session's output and sent in large pieces.

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "protocol/imap/imap_body_structure.h"
#include "protocol/imap/imap_date.h"
#include "protocol/imap/imap_envelope.h"
#include "protocol/imap/imap_fetch_items.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_sequence_set.h"
#include "protocol/imap/imap_session.h"
#include "protocol/imap/mail_wire_form.h"
#include "protocol/imap/message_section.h"
#include "platform/file_error.h"

namespace postbox {

using namespace imap;

namespace {

using StoredParts = MailFolders::StoredParts;

// Replies are sent in pieces of about this size: a large FETCH never
// gathers every message in memory, and the client reads while the next
// piece is made.
constexpr std::size_t kSendPiece = 1 << 16;
// Messages whose stored parts are read from the store at once.
constexpr std::size_t kBatch = 512;

void appendNumber(std::string& out, std::uint64_t n)
{
    char digits[20];
    auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, static_cast<std::size_t>(end - digits));
}

void appendLiteral(std::string& out, std::string_view bytes)
{
    out += '{';
    appendNumber(out, bytes.size());
    out += "}\r\n";
    out.append(bytes.data(), bytes.size());
}

// Buffers one FETCH reuses from message to message.
struct FetchBuffers {
    std::string stored;  // a mail file as stored
    std::string served;  // the same as IMAP sends it
    std::vector<std::pair<std::uint32_t, std::string>> parsed;  // structures to cache, by UID
};

// What one message's response needs: its stored parts as the batch read
// them, its bytes read when first asked for.
class FetchedMessage {
public:
    FetchedMessage(std::uint32_t uid, const StoredParts* stored, FetchBuffers& buffers)
        : uid_(uid), stored_(stored), buffers_(buffers)
    {
    }

    const std::string& bytes()
    {
        if (!haveBytes_) {
            buffers_.served.clear();
            appendWireForm(buffers_.served, storedBytes());
            haveBytes_ = true;
        }
        return buffers_.served;
    }

    // The whole message as a literal, converted from its file straight into out.
    void appendWhole(std::string& out)
    {
        if (haveBytes_) {
            appendLiteral(out, buffers_.served);
            return;
        }
        // Converted in place first, then the literal's length goes in front.
        const std::size_t mark = out.size();
        appendWireForm(out, storedBytes());
        std::string prefix = "{";
        appendNumber(prefix, out.size() - mark);
        prefix += "}\r\n";
        out.insert(mark, prefix);
    }

    std::string_view envelopeText()
    {
        if (!structure_ && stored_)
            if (auto cached = MessageStructure::cachedEnvelope(stored_->structure))
                return *cached;
        return structure().envelopeText();
    }

    const MessageStructure& structure()
    {
        if (structure_)
            return *structure_;
        if (stored_)
            if (auto cached = MessageStructure::deserialize(stored_->structure)) {
                structure_ = std::move(*cached);
                return *structure_;
            }
        structure_ = MessageStructure::parse(bytes());
        buffers_.parsed.emplace_back(uid_, structure_->serialize());
        return *structure_;
    }

private:
    const std::string& storedBytes()
    {
        if (!haveStored_) {
            if (!stored_ || stored_->file.empty())
                throw FileError(FileErrorKind::NotFound, ENOENT, "message " + std::to_string(uid_) + " is gone");
            MailFolders::readStored(stored_->file, buffers_.stored);
            haveStored_ = true;
        }
        return buffers_.stored;
    }

    std::uint32_t uid_;
    const StoredParts* stored_;  // null when the store no longer has the message
    FetchBuffers& buffers_;
    bool haveStored_ = false;
    bool haveBytes_ = false;
    std::optional<MessageStructure> structure_;
};

// Whether answering needs the cached structure, and the mail file.
bool needsStructure(const FetchRequest& request)
{
    using Kind = FetchItem::Kind;
    for (const FetchItem& item : request.items) {
        switch (item.kind) {
        case Kind::Envelope: case Kind::Body: case Kind::BodyStructure: case Kind::Rfc822Header: case Kind::Rfc822Text:
            return true;
        case Kind::BodySection: {
            const SectionSpec& section = request.sections[item.section].section;
            if (!section.part.empty() || section.text != SectionSpec::Text::Full)
                return true;
            break;
        }
        default:
            break;
        }
    }
    return false;
}

// The items of one message's FETCH response, written into out one after
// the other, blank-separated.
class ResponseItems {
public:
    ResponseItems(std::string& out, const ViewMessage& message) : out_(out), start_(out.size()), message_(message) {}

    // Starts the next item with its name; the caller writes its value.
    std::string& item(std::string_view name)
    {
        if (out_.size() > start_)
            out_ += ' ';
        out_ += name;
        return out_;
    }
    void flags()
    {
        item("FLAGS (") += message_.flags;
        out_ += ')';
    }
    void modseq()
    {
        appendNumber(item("MODSEQ ("), message_.modseq);
        out_ += ')';
    }

private:
    std::string& out_;
    const std::size_t start_;
    const ViewMessage& message_;
};

// Writes the items the request names, in its order. Raises FileError when
// the message's bytes are needed and cannot be read.
void appendItems(ResponseItems& items, const FetchRequest& request, const ViewMessage& message,
                 FetchedMessage& fetched)
{
    using Kind = FetchItem::Kind;
    for (const FetchItem& wanted : request.items) {
        switch (wanted.kind) {
        case Kind::Flags:
            items.flags();
            break;
        case Kind::Uid:
            appendNumber(items.item("UID "), message.uid);
            break;
        case Kind::InternalDate: {
            std::string& out = items.item("INTERNALDATE \"");
            out += formatLocalDateTime(static_cast<std::time_t>(message.internalDate));
            out += '"';
            break;
        }
        case Kind::Rfc822Size:
            appendNumber(items.item("RFC822.SIZE "), message.size);
            break;
        case Kind::Envelope:
            items.item("ENVELOPE ") += fetched.envelopeText();
            break;
        case Kind::Body:
        case Kind::BodyStructure:
            appendBodyStructure(items.item(wanted.kind == Kind::Body ? "BODY " : "BODYSTRUCTURE "),
                                fetched.structure(), wanted.kind == Kind::BodyStructure);
            break;
        case Kind::ModSeq:
            items.modseq();
            break;
        case Kind::Rfc822:
            fetched.appendWhole(items.item("RFC822 "));
            break;
        case Kind::Rfc822Header:
        case Kind::Rfc822Text: {
            SectionSpec section;
            section.text = wanted.kind == Kind::Rfc822Header ? SectionSpec::Text::Header : SectionSpec::Text::Text;
            std::string& out = items.item(wanted.kind == Kind::Rfc822Header ? "RFC822.HEADER " : "RFC822.TEXT ");
            appendLiteral(out, sectionBytes(fetched.structure(), fetched.bytes(), section));
            break;
        }
        case Kind::BodySection: {
            const FetchBodyItem& body = request.sections[wanted.section];
            std::string& out = items.item(body.responseName());
            out += ' ';
            // The whole message goes from its file without its structure.
            if (body.section.part.empty() && body.section.text == SectionSpec::Text::Full) {
                if (body.hasPartial)
                    appendLiteral(out, partial(fetched.bytes(), body.partialOffset, body.partialLength));
                else
                    fetched.appendWhole(out);
                break;
            }
            const std::string bytes = sectionBytes(fetched.structure(), fetched.bytes(), body.section);
            appendLiteral(out, body.hasPartial ? partial(bytes, body.partialOffset, body.partialLength)
                                               : std::string_view(bytes));
            break;
        }
        }
    }
}

}  // namespace

void ImapSession::fetch(const std::string& tag, ImapArgs& args, bool byUid)
{
    auto set = args.atom();
    const imap::Argument* attributes = args.next();
    const imap::Argument* modifiers = args.list();
    if (!set || !attributes || !args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    FetchParse parsed = parseFetchItems(*attributes, modifiers, byUid);
    if (!parsed.request) {
        bad(tag, parsed.error ? parsed.error : kSyntax);
        return;
    }
    FetchRequest& request = *parsed.request;
    auto indexes = indexesOf(*set, byUid);
    if (!indexes) {
        bad(tag, kInvalidSequence);
        return;
    }
    if (request.changedSince || request.wants(FetchItem::Kind::ModSeq))
        condstore_ = true;
    if (byUid && !request.wants(FetchItem::Kind::Uid))
        request.items.insert(request.items.begin(), FetchItem{FetchItem::Kind::Uid, 0});
    if (condstore_ && !request.wants(FetchItem::Kind::ModSeq) && request.changedSince)
        request.items.push_back(FetchItem{FetchItem::Kind::ModSeq, 0});

    const MailFolder& folder = selected_->folder();
    if (request.vanished && qresync_ && request.changedSince) {
        auto uidSet = SequenceSet::parse(*set);
        std::vector<std::uint32_t> vanished;
        for (std::uint32_t uid : mailbox_->folders().expungedSince(folder.id, *request.changedSince))
            if (uidSet->contains(uid, std::max(selected_->lastUid(), uid)))
                vanished.push_back(uid);
        if (!vanished.empty())
            untagged("VANISHED (EARLIER) " + compactNumbers(vanished));
    }

    // Reading a body marks the message seen, in the store first.
    std::vector<std::uint32_t> seenNow;
    if (request.setsSeen() && !selected_->readOnly()) {
        std::vector<std::uint32_t> unseen;
        for (std::uint32_t index : *indexes) {
            const ViewMessage& message = selected_->messages()[index];
            if (!message.expunged && !splitFlags(message.flags).count("\\Seen"))
                unseen.push_back(message.uid);
        }
        if (!unseen.empty()) {
            const FlagUpdate update = mailbox_->folders().changeFlags(folder.id, unseen, FlagChange::Add,
                                                                      {"\\Seen"}, std::nullopt);
            for (const auto& changed : update.changed) {
                selected_->learn(changed);
                seenNow.push_back(changed.uid);
            }
            if (!update.changed.empty())
                mailbox_->announce(context_);
        }
    }

    std::sort(seenNow.begin(), seenNow.end());

    const bool withStructure = needsStructure(request);
    const bool withFile = withStructure || request.needsBytes();
    FetchBuffers buffers;
    std::vector<StoredParts> batch;
    std::vector<std::uint32_t> batchUids;
    auto answered = [&request](const ViewMessage& message) {
        // An expunged message can no longer be read at all.
        return !message.expunged && !(request.changedSince && message.modseq <= *request.changedSince);
    };
    bool unreadable = false;
    bool goneElsewhere = false;  // expunged by another session, not yet told here
    for (std::size_t first = 0; first < indexes->size(); first += kBatch) {
        const std::size_t last = std::min(indexes->size(), first + kBatch);
        if (withFile) {
            batchUids.clear();
            for (std::size_t i = first; i < last; ++i)
                if (const ViewMessage& message = selected_->messages()[(*indexes)[i]]; answered(message))
                    batchUids.push_back(message.uid);
            batch = mailbox_->folders().storedParts(folder.id, batchUids, true, withStructure);
        }
        for (std::size_t i = first; i < last; ++i) {
            const std::uint32_t index = (*indexes)[i];
            const ViewMessage& message = selected_->messages()[index];
            if (!answered(message))
                continue;
            const MailFolders::StoredParts* parts = withFile ? MailFolders::partsOf(batch, message.uid) : nullptr;
            if (withFile && !parts) {
                goneElsewhere = true;
                continue;
            }
            FetchedMessage fetched(message.uid, parts, buffers);
            const std::size_t mark = out_.size();
            out_ += "* ";
            appendNumber(out_, index + 1);
            out_ += " FETCH (";
            ResponseItems items(out_, message);
            try {
                appendItems(items, request, message, fetched);
            } catch (const FileError&) {
                out_.resize(mark);
                unreadable = true;
                continue;
            }
            // A message this FETCH marked seen tells its new flags.
            if (!request.wants(FetchItem::Kind::Flags) &&
                std::binary_search(seenNow.begin(), seenNow.end(), message.uid))
                items.flags();
            if (condstore_ && !request.wants(FetchItem::Kind::ModSeq) && !request.changedSince)
                items.modseq();
            out_ += ")\r\n";
            if (out_.size() >= kSendPiece && !flush())
                return;
        }
        // Structures parsed for the first time are kept for the next FETCH.
        mailbox_->folders().setStructures(folder.id, buffers.parsed);
        buffers.parsed.clear();
    }
    refreshSelected(false);
    if (unreadable)
        no(tag, kUnreadable);
    else if (goneElsewhere)
        no(tag, kExpungeIssued);
    else
        ok(tag);
}

}  // namespace postbox
