// SEARCH and UID SEARCH, answered with SEARCH or (RETURN given) ESEARCH.

#include <algorithm>

#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_search.h"
#include "protocol/imap/imap_session.h"
#include "protocol/imap/message_structure.h"
#include "store/text.h"

namespace postbox {

using namespace imap;

namespace {

// Messages whose stored parts are read from the store at once.
constexpr std::size_t kBatch = 512;

// Structures parsed for the first time, to be cached, by UID.
using ParsedStructures = std::vector<std::pair<std::uint32_t, std::string>>;

// One message of the selected view as SEARCH asks about it; its stored
// parts come from a batch read, the structure and the bytes are made only
// when a key needs them.
class ViewSearchContext : public SearchContext {
public:
    // Keeps references to message and parsed and the bare pointer stored, copying none of them, so
    // all three must outlive the context. search() makes one context per message inside its loop,
    // while the batch behind stored is still in place.
    ViewSearchContext(const ViewMessage& message, std::uint32_t sequence, const MailFolders::StoredParts* stored,
                      ParsedStructures& parsed)
        : message_(message), sequence_(sequence), stored_(stored), parsed_(parsed)
    {
    }
    std::uint32_t sequence() const override { return sequence_; }
    std::uint32_t uid() const override { return message_.uid; }
    bool hasFlag(std::string_view flag) const override
    {
        // The flags are split and upper-cased at the first flag key and kept for later ones.
        // flagsRead_ is separate from the list because a message without flags leaves flags_ empty
        // and would otherwise be split again each time.
        if (!flagsRead_) {
            for (const auto& name : splitFlags(message_.flags))
                flags_.push_back(upperCase(name));
            flagsRead_ = true;
        }
        return std::find(flags_.begin(), flags_.end(), upperCase(std::string(flag))) != flags_.end();
    }
    std::time_t internalDate() const override { return static_cast<std::time_t>(message_.internalDate); }
    std::uint64_t size() const override { return message_.size; }
    std::uint64_t modSeq() const override { return message_.modseq; }
    const MessageStructure* structure() override
    {
        // Tries the cheapest source first: the structure already made, then the stored serialized
        // one, then a parse of the message's bytes. When none of them works structure_ stays
        // unset, null is returned, and a later key tries again.
        if (!structure_) {
            if (auto cached = MessageStructure::deserialize(stored_ ? std::string_view(stored_->structure) : "")) {
                structure_ = std::move(*cached);
            } else if (auto bytes = message()) {
                structure_ = MessageStructure::parse(*bytes);
                // Only a structure parsed here is queued; one read from the stored form is already
                // cached. search() hands the queue to setStructures() after each batch.
                parsed_.emplace_back(message_.uid, structure_->serialize());
            }
        }
        return structure_ ? &*structure_ : nullptr;
    }
    std::optional<std::string_view> message() override
    {
        if (!bytes_) {
            // Without stored parts or a file name there is nothing to read, and keys that need the
            // bytes then do not match.
            if (!stored_ || stored_->file.empty())
                return std::nullopt;
            try {
                bytes_ = MailFolders::servedBytes(stored_->file);
            } catch (const std::exception&) {
                // A file that cannot be read counts as a message without bytes, so one bad file
                // does not end the search of the whole folder.
                return std::nullopt;
            }
        }
        // The view points into bytes_ and is valid only as long as this context.
        return std::string_view(*bytes_);
    }
    std::optional<Field> envelopeField(Envelope::Field field) override
    {
        // Reads the single field out of the serialized structure, which spares rebuilding all of
        // it. Once structure_ exists the base class answers from that instead.
        if (!structure_ && stored_) {
            auto cached = MessageStructure::cachedEnvelopeField(stored_->structure, field);
            // A valid cache that lacks the field is a final answer: the message has no such field,
            // and nothing more is loaded. Only an invalid cache falls through to the base class,
            // which calls structure() and may parse the message.
            if (cached.valid)
                return cached.present ? std::optional<Field>(Field{cached.value, cached.folded}) : std::nullopt;
        }
        return SearchContext::envelopeField(field);
    }

private:
    const ViewMessage& message_;
    std::uint32_t sequence_;
    const MailFolders::StoredParts* stored_;  // null when the store no longer has the message
    ParsedStructures& parsed_;
    mutable std::vector<std::string> flags_;
    mutable bool flagsRead_ = false;
    std::optional<MessageStructure> structure_;
    std::optional<std::string> bytes_;
};

}  // namespace

// Parses the program, runs matches() over the selected view in batches, and writes one untagged
// answer before the tagged OK. byUid changes only the numbers reported, not which messages match.
void ImapSession::search(const std::string& tag, ImapArgs& args, bool byUid)
{
    SearchParse parsed = parseSearch(args.rest());
    if (!parsed.program) {
        const char* error = parsed.error ? parsed.error : kSyntax;
        // Compares the characters, not the pointers. An unsupported charset is answered NO, since
        // the command was well formed; other parse errors are BAD.
        if (std::string_view(error) == kSearchBadCharset)
            no(tag, error);
        else
            bad(tag, error);
        return;
    }
    const SearchProgram& program = *parsed.program;
    // A search that uses MODSEQ turns CONDSTORE on for the session, even if it then finds nothing.
    if (program.usesModSeq)
        condstore_ = true;
    const auto& messages = selected_->messages();
    std::vector<std::uint32_t> found;
    std::uint64_t highest = 0;
    std::vector<MailFolders::StoredParts> batch;
    std::vector<std::uint32_t> batchUids;
    ParsedStructures newlyParsed;
    // Batches bound how many stored parts are held at once: 1300 messages are read as indexes
    // 0-511, 512-1023 and 1024-1299.
    for (std::size_t first = 0; first < messages.size(); first += kBatch) {
        const std::size_t last = std::min(messages.size(), first + kBatch);
        if (program.readsMessages) {
            batchUids.clear();
            for (std::size_t i = first; i < last; ++i)
                if (!messages[i].expunged)
                    batchUids.push_back(messages[i].uid);
            // Replacing batch invalidates the pointers partsOf() gave for the previous one, which
            // is why no context may live beyond its turn of the inner loop.
            batch = mailbox_->folders().storedParts(selected_->folder().id, batchUids, true, true);
        }
        for (std::size_t i = first; i < last; ++i) {
            // An expunged message is skipped but still takes up its place: if index 1 is expunged,
            // index 2 is still reported as sequence number 3.
            if (messages[i].expunged)
                continue;
            ViewSearchContext message(messages[i], static_cast<std::uint32_t>(i + 1),
                                      program.readsMessages ? MailFolders::partsOf(batch, messages[i].uid) : nullptr,
                                      newlyParsed);
            if (!matches(program, message, selected_->count(), selected_->lastUid()))
                continue;
            found.push_back(byUid ? messages[i].uid : static_cast<std::uint32_t>(i + 1));
            highest = std::max(highest, messages[i].modseq);
        }
        mailbox_->folders().setStructures(selected_->folder().id, newlyParsed);
        newlyParsed.clear();
    }
    std::optional<std::uint64_t> modseq;
    // The highest mod-sequence is taken over the matching messages only, so matches with 12, 40
    // and 17 give 40. With no match there is no value to report.
    if (program.usesModSeq && !found.empty())
        modseq = highest;
    if (program.esearch)
        out_ += esearchResponse(tag, byUid, *program.esearch, found, modseq);
    else
        out_ += searchResponse(found, modseq);
    out_ += "\r\n";
    // Must come after the answer is built: the sequence numbers in it count positions in the view
    // as it was searched.
    refreshSelected(false);
    ok(tag);
}

}  // namespace postbox
