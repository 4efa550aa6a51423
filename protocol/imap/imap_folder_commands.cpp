// The authenticated state's folder commands: NAMESPACE, ENABLE, CREATE,
// DELETE, RENAME, SUBSCRIBE, UNSUBSCRIBE and STATUS.

#include <array>

#include "core/server_context.h"
#include "protocol/imap/imap_mailbox.h"
#include "protocol/imap/imap_folder_name.h"
#include "protocol/imap/imap_replies.h"
#include "protocol/imap/imap_session.h"
#include "store/text.h"

namespace postbox {

using namespace imap;

namespace {

// A folder name as the client may give it: INBOX in any case is INBOX, a
// trailing separator is dropped.
std::string folderName(std::string name)
{
    if (upperCase(name) == kInboxName)
        return kInboxName;
    // The size test keeps a lone "/" from becoming empty; validName then refuses it for its
    // leading separator. "a//" loses both separators and becomes "a".
    while (name.size() > 1 && name.back() == kFolderSeparator)
        name.pop_back();
    return name;
}

// Meant for names about to come into being, the one of CREATE and the target of RENAME, after
// folderName has trimmed them. "*" and "%" are refused because LIST and LSUB read them as
// wildcards, so such a folder could not be named exactly. Bytes from 0x80 up pass.
bool validName(const std::string& name)
{
    if (name.empty() || name.front() == kFolderSeparator || name.find("//") != std::string::npos)
        return false;
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7f || c == '*' || c == '%')
            return false;
    return true;
}

// The folder names that are a command's only arguments, each as folderName
// makes it; none when the arguments are not exactly that many strings.
template <std::size_t Count>
std::optional<std::array<std::string, Count>> folderArguments(ImapArgs& args)
{
    // Count fixes the number of names at compile time: RENAME (Count 2) with one name fails in the
    // loop, with three at the atEnd test.
    std::array<std::string, Count> names;
    for (std::string& name : names) {
        auto given = args.astring();
        if (!given)
            return std::nullopt;
        name = folderName(std::move(*given));
    }
    if (!args.atEnd())
        return std::nullopt;
    return names;
}

// The tagged NO text for a folder change the store did not make; nullptr when it did.
const char* refusalOf(FolderResult result)
{
    switch (result) {
    case FolderResult::Ok:
        return nullptr;
    case FolderResult::Exists:
        return kFolderExists;
    case FolderResult::Missing:
        return kNoSuchFolder;
    case FolderResult::Refused:
        break;
    }
    return kFolderRefused;
}

}  // namespace

// The common ending of CREATE, DELETE and an ordinary RENAME. A refusal is answered NO and
// announces nothing; a change that was made is announced before the tagged OK.
void ImapSession::answerFolderChange(const std::string& tag, FolderResult result)
{
    if (const char* refusal = refusalOf(result)) {
        no(tag, refusal);
        return;
    }
    mailbox_->announce(context_);
    ok(tag);
}

// Syncs INBOX before reading its record, so that the counters in the result are those after the
// sync; a direct call of folders().folder() skips that step. The result is empty when there is no
// such folder.
std::optional<MailFolder> ImapSession::openFolder(const std::string& name)
{
    if (folderName(name) == kInboxName)
        mailbox_->syncInbox(context_);
    return mailbox_->folders().folder(folderName(name));
}

void ImapSession::onNamespace(const std::string& tag, ImapArgs&)
{
    // One personal namespace with an empty prefix and "/" as its separator; the two NILs stand for
    // no other users' and no shared namespaces.
    untagged("NAMESPACE ((\"\" \"/\")) NIL NIL");
    ok(tag);
}

void ImapSession::onEnable(const std::string& tag, ImapArgs& args)
{
    // Collects only what this command newly switches on: a second ENABLE CONDSTORE is answered
    // with a bare "ENABLED". Names not known here are passed over without an error.
    std::string enabled;
    while (auto name = args.atom()) {
        if (*name == "CONDSTORE" && !condstore_) {
            condstore_ = true;
            enabled += " CONDSTORE";
        } else if (*name == "QRESYNC" && !qresync_) {
            qresync_ = true;
            // QRESYNC brings CONDSTORE with it but does not list it. "ENABLE QRESYNC CONDSTORE"
            // therefore answers "ENABLED QRESYNC", as condstore_ is already set when the second
            // name is read.
            if (!condstore_)
                condstore_ = true;
            enabled += " QRESYNC";
        }
    }
    // The loop also ends at an argument that is no atom; atEnd tells that case from a list read to
    // its end.
    if (!args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    untagged("ENABLED" + enabled);
    ok(tag);
}

void ImapSession::onCreate(const std::string& tag, ImapArgs& args)
{
    const auto names = folderArguments<1>(args);
    if (!names) {
        bad(tag, kSyntax);
        return;
    }
    const std::string& folder = (*names)[0];
    // Bad syntax is answered BAD, a well-formed name that cannot be used NO; neither reaches the
    // store.
    if (!validName(folder)) {
        no(tag, kInvalidFolderName);
        return;
    }
    answerFolderChange(tag, mailbox_->folders().create(folder));
}

void ImapSession::onDelete(const std::string& tag, ImapArgs& args)
{
    const auto names = folderArguments<1>(args);
    if (!names) {
        bad(tag, kSyntax);
        return;
    }
    // Already trimmed by folderArguments, so that "Work/" is recognised below as the selected
    // "Work".
    const std::string& folder = (*names)[0];
    // The selected folder stays the client's until it leaves it.
    if (selected_ && selected_->folder().name == folder) {
        no(tag, kFolderInUse);
        return;
    }
    answerFolderChange(tag, mailbox_->folders().removeFolder(folder));
}

void ImapSession::onRename(const std::string& tag, ImapArgs& args)
{
    const auto names = folderArguments<2>(args);
    if (!names) {
        bad(tag, kSyntax);
        return;
    }
    const auto& [from, target] = *names;
    // Only the new name is checked; a problem with the old one comes back as the FolderResult of
    // rename.
    if (!validName(target)) {
        no(tag, kInvalidFolderName);
        return;
    }
    if (from == kInboxName) {
        renameInbox(tag, target);
        return;
    }
    answerFolderChange(tag, mailbox_->folders().rename(from, target));
}

// INBOX renamed: its messages move to a new folder of that name, and INBOX
// (the postbox) stays, empty.
void ImapSession::renameInbox(const std::string& tag, const std::string& target)
{
    // Creating the target comes first: when it fails, no message of INBOX has been touched yet.
    if (mailbox_->folders().create(target) != FolderResult::Ok) {
        no(tag, kFolderExists);
        return;
    }
    // Goes through openFolder for its sync, so that mail delivered just before is among the
    // messages listed below.
    auto inbox = openFolder(kInboxName);
    auto destination = mailbox_->folders().folder(target);
    if (!inbox || !destination) {
        no(tag, kStoreFailed);
        return;
    }
    std::vector<std::uint32_t> uids;
    for (const auto& message : mailbox_->folders().messages(inbox->id))
        uids.push_back(message.uid);
    // Filled by the copy with the entries the postbox index has to let go of. INBOX is that index,
    // so without the unlist the moved messages would still show there; it runs before the
    // announcement so that others see the finished state.
    std::vector<std::string> unlisted;
    mailbox_->folders().copy(inbox->id, uids, destination->id, true, &unlisted);
    mailbox_->unlist(context_, unlisted);
    mailbox_->announce(context_);
    ok(tag);
}

void ImapSession::onSubscribe(const std::string& tag, ImapArgs& args)
{
    const auto names = folderArguments<1>(args);
    if (!names) {
        bad(tag, kSyntax);
        return;
    }
    if (!mailbox_->folders().folder((*names)[0])) {
        no(tag, kNoSuchFolder);
        return;
    }
    mailbox_->folders().subscribe((*names)[0], true);
    ok(tag);
}

void ImapSession::onUnsubscribe(const std::string& tag, ImapArgs& args)
{
    const auto names = folderArguments<1>(args);
    if (!names) {
        bad(tag, kSyntax);
        return;
    }
    // No test for the folder, unlike SUBSCRIBE: a subscription can outlive its folder, and the
    // client must still be able to drop it.
    mailbox_->folders().subscribe((*names)[0], false);
    ok(tag);
}

// Builds the line for both the STATUS command and LIST's STATUS return option. An unknown item
// makes the result empty, and the caller decides what follows: onStatus answers BAD, onList leaves
// the line out.
std::string ImapSession::statusItems(const MailFolder& folder, const std::vector<std::string>& items)
{
    std::uint64_t unseen = 0;
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    // One pass gathers all three totals, whichever items were asked for, so the cost grows with
    // the folder's messages even for UIDNEXT alone.
    for (const auto& message : mailbox_->folders().messages(folder.id)) {
        ++count;
        size += message.size;
        if (!splitFlags(message.flags).count("\\Seen"))
            ++unseen;
    }
    std::string text;
    for (const auto& item : items) {
        if (!text.empty())
            text += ' ';
        if (item == "MESSAGES")
            text += "MESSAGES " + std::to_string(count);
        else if (item == "RECENT")
            text += "RECENT " + std::to_string(mailbox_->folders().recentCount(folder));
        else if (item == "UIDNEXT")
            text += "UIDNEXT " + std::to_string(folder.uidNext);
        else if (item == "UIDVALIDITY")
            text += "UIDVALIDITY " + std::to_string(folder.uidValidity);
        else if (item == "UNSEEN")
            text += "UNSEEN " + std::to_string(unseen);
        else if (item == "HIGHESTMODSEQ")
            text += "HIGHESTMODSEQ " + std::to_string(folder.highestModseq);
        else if (item == "SIZE")
            text += "SIZE " + std::to_string(size);
        else
            return {};
    }
    // With three messages, one of them without \Seen, the items MESSAGES and UNSEEN give: STATUS
    // "Work" (MESSAGES 3 UNSEEN 1).
    return "STATUS " + folderNameText(folder.name) + " (" + text + ")";
}

void ImapSession::onStatus(const std::string& tag, ImapArgs& args)
{
    auto name = args.astring();
    const imap::Argument* list = args.list();
    if (!name || !list || list->items.empty() || !args.atEnd()) {
        bad(tag, kSyntax);
        return;
    }
    // Upper-cased here because statusItems compares with upper-case names.
    std::vector<std::string> items;
    for (const auto& item : list->items)
        items.push_back(item.upperAtom());
    auto folder = openFolder(*name);
    if (!folder) {
        no(tag, kNoSuchFolder);
        return;
    }
    const std::string line = statusItems(*folder, items);
    if (line.empty()) {
        bad(tag, kSyntax);
        return;
    }
    untagged(line);
    ok(tag);
}

}  // namespace postbox
