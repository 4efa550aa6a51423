// FETCH and UID FETCH, with CHANGEDSINCE and VANISHED. A message's structure
// is parsed once and kept with its state; its bytes are read only for the
// attributes that need them.

#include <algorithm>

#include "protocol/imap/imap_body_structure.h"
#include "protocol/imap/imap_date.h"
#include "protocol/imap/imap_envelope.h"
#include "protocol/imap/imap_fetch_items.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_sequence_set.h"
#include "protocol/imap/imap_session.h"
#include "protocol/imap/message_section.h"
#include "platform/file_error.h"

namespace postbox {

using namespace imap;

namespace {

// Replies are sent in pieces of about this size, so that a large FETCH does
// not gather every message in memory first.
constexpr std::size_t kSendPiece = 1 << 20;

void appendLiteral(std::string& out, std::string_view bytes)
{
    out += '{';
    out += std::to_string(bytes.size());
    out += "}\r\n";
    out.append(bytes.data(), bytes.size());
}

// What one message's response needs, read when first asked for.
class FetchedMessage {
public:
    FetchedMessage(MailFolders& folders, std::int64_t folderId, const ViewMessage& message)
        : folders_(folders), folderId_(folderId), message_(message)
    {
    }

    const std::string& bytes()
    {
        if (!bytes_)
            bytes_ = servedBytesOf(folders_, folderId_, message_.uid);
        return *bytes_;
    }

    const MessageStructure& structure()
    {
        if (structure_)
            return *structure_;
        if (auto cached = MessageStructure::deserialize(folders_.structure(folderId_, message_.uid))) {
            structure_ = std::move(*cached);
            return *structure_;
        }
        structure_ = MessageStructure::parse(bytes());
        folders_.setStructure(folderId_, message_.uid, structure_->serialize());
        return *structure_;
    }

private:
    MailFolders& folders_;
    std::int64_t folderId_;
    const ViewMessage& message_;
    std::optional<std::string> bytes_;
    std::optional<MessageStructure> structure_;
};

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

    bool unreadable = false;
    for (std::uint32_t index : *indexes) {
        const ViewMessage& message = selected_->messages()[index];
        if (message.expunged)
            continue;  // gone: nothing of it can be read any more
        if (request.changedSince && message.modseq <= *request.changedSince)
            continue;
        FetchedMessage fetched(mailbox_->folders(), folder.id, message);
        std::string line = "* " + std::to_string(index + 1) + " FETCH (";
        const std::size_t start = line.size();
        auto item = [&line, start](const char* name) {
            if (line.size() > start)
                line += ' ';
            line += name;
        };
        try {
            for (const FetchItem& wanted : request.items) {
                switch (wanted.kind) {
                case FetchItem::Kind::Flags:
                    item("FLAGS ");
                    line += flagList(message.flags);
                    break;
                case FetchItem::Kind::Uid:
                    item("UID ");
                    line += std::to_string(message.uid);
                    break;
                case FetchItem::Kind::InternalDate:
                    item("INTERNALDATE \"");
                    line += formatLocalDateTime(static_cast<std::time_t>(message.internalDate)) + "\"";
                    break;
                case FetchItem::Kind::Rfc822Size:
                    item("RFC822.SIZE ");
                    line += std::to_string(message.size);
                    break;
                case FetchItem::Kind::Envelope:
                    item("ENVELOPE ");
                    appendEnvelope(line, fetched.structure().envelope());
                    break;
                case FetchItem::Kind::Body:
                case FetchItem::Kind::BodyStructure:
                    item(wanted.kind == FetchItem::Kind::Body ? "BODY " : "BODYSTRUCTURE ");
                    appendBodyStructure(line, fetched.structure(), wanted.kind == FetchItem::Kind::BodyStructure);
                    break;
                case FetchItem::Kind::ModSeq:
                    item("MODSEQ (");
                    line += std::to_string(message.modseq) + ")";
                    break;
                case FetchItem::Kind::Rfc822:
                    item("RFC822 ");
                    appendLiteral(line, fetched.bytes());
                    break;
                case FetchItem::Kind::Rfc822Header:
                case FetchItem::Kind::Rfc822Text: {
                    SectionSpec section;
                    section.text = wanted.kind == FetchItem::Kind::Rfc822Header ? SectionSpec::Text::Header
                                                                                 : SectionSpec::Text::Text;
                    item(wanted.kind == FetchItem::Kind::Rfc822Header ? "RFC822.HEADER " : "RFC822.TEXT ");
                    appendLiteral(line, sectionBytes(fetched.structure(), fetched.bytes(), section));
                    break;
                }
                case FetchItem::Kind::BodySection: {
                    const FetchBodyItem& body = request.sections[wanted.section];
                    item(body.responseName().c_str());
                    line += ' ';
                    const std::string bytes = sectionBytes(fetched.structure(), fetched.bytes(), body.section);
                    appendLiteral(line, body.hasPartial ? partial(bytes, body.partialOffset, body.partialLength)
                                                        : std::string_view(bytes));
                    break;
                }
                }
            }
        } catch (const FileError&) {
            unreadable = true;
            continue;
        }
        // A message this FETCH marked seen tells its new flags.
        if (!request.wants(FetchItem::Kind::Flags) &&
            std::find(seenNow.begin(), seenNow.end(), message.uid) != seenNow.end()) {
            item("FLAGS ");
            line += flagList(message.flags);
        }
        if (condstore_ && !request.wants(FetchItem::Kind::ModSeq) && !request.changedSince) {
            item("MODSEQ (");
            line += std::to_string(message.modseq) + ")";
        }
        out_ += line;
        out_ += ")\r\n";
        if (out_.size() >= kSendPiece && !flush())
            return;
    }
    refreshSelected(false);
    if (unreadable)
        no(tag, "[SERVERBUG] Some messages could not be read");
    else
        ok(tag);
}

}  // namespace postbox
