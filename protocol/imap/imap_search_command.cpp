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

// One message of the selected view as SEARCH asks about it; the structure
// and the bytes are read only when a key needs them.
class ViewSearchContext : public SearchContext {
public:
    ViewSearchContext(MailFolders& folders, std::int64_t folderId, const ViewMessage& message, std::uint32_t sequence)
        : folders_(folders), folderId_(folderId), message_(message), sequence_(sequence)
    {
        for (const auto& flag : splitFlags(message.flags))
            flags_.push_back(upperCase(flag));
    }
    std::uint32_t sequence() const override { return sequence_; }
    std::uint32_t uid() const override { return message_.uid; }
    bool hasFlag(std::string_view flag) const override
    {
        return std::find(flags_.begin(), flags_.end(), upperCase(std::string(flag))) != flags_.end();
    }
    std::time_t internalDate() const override { return static_cast<std::time_t>(message_.internalDate); }
    std::uint64_t size() const override { return message_.size; }
    std::uint64_t modSeq() const override { return message_.modseq; }
    const MessageStructure* structure() override
    {
        if (!structure_) {
            if (auto cached = MessageStructure::deserialize(folders_.structure(folderId_, message_.uid))) {
                structure_ = std::move(*cached);
            } else if (auto bytes = message()) {
                structure_ = MessageStructure::parse(*bytes);
                folders_.setStructure(folderId_, message_.uid, structure_->serialize());
            }
        }
        return structure_ ? &*structure_ : nullptr;
    }
    std::optional<std::string_view> message() override
    {
        if (!bytes_) {
            try {
                bytes_ = servedBytesOf(folders_, folderId_, message_.uid);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        }
        return std::string_view(*bytes_);
    }

private:
    MailFolders& folders_;
    std::int64_t folderId_;
    const ViewMessage& message_;
    std::uint32_t sequence_;
    std::vector<std::string> flags_;
    std::optional<MessageStructure> structure_;
    std::optional<std::string> bytes_;
};

}  // namespace

void ImapSession::search(const std::string& tag, ImapArgs& args, bool byUid)
{
    SearchParse parsed = parseSearch(args.rest());
    if (!parsed.program) {
        const char* error = parsed.error ? parsed.error : kSyntax;
        if (std::string_view(error) == kSearchBadCharset)
            no(tag, error);
        else
            bad(tag, error);
        return;
    }
    const SearchProgram& program = *parsed.program;
    if (program.usesModSeq)
        condstore_ = true;
    const auto& messages = selected_->messages();
    std::vector<std::uint32_t> found;
    std::uint64_t highest = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].expunged)
            continue;
        ViewSearchContext message(mailbox_->folders(), selected_->folder().id, messages[i],
                                  static_cast<std::uint32_t>(i + 1));
        if (!matches(program, message, selected_->count(), selected_->lastUid()))
            continue;
        found.push_back(byUid ? messages[i].uid : static_cast<std::uint32_t>(i + 1));
        highest = std::max(highest, messages[i].modseq);
    }
    std::optional<std::uint64_t> modseq;
    if (program.usesModSeq && !found.empty())
        modseq = highest;
    if (program.esearch)
        out_ += esearchResponse(tag, byUid, *program.esearch, found, modseq);
    else
        out_ += searchResponse(found, modseq);
    out_ += "\r\n";
    refreshSelected(false);
    ok(tag);
}

}  // namespace postbox
