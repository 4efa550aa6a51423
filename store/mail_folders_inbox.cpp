// The IMAP state of one postbox: INBOX kept in step with the postbox index.

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "store/mail_folders.h"
#include "store/sqlite_db.h"
#include "store/stored_form.h"

namespace postbox {

namespace {

// The served size of a mail file; 0 when it cannot be read (it is then
// served as empty until it can).
std::uint64_t servedSize(const std::string& path)
{
    try {
        return MailFolders::servedBytes(path).size();
    } catch (const std::exception&) {
        return 0;
    }
}

// The mail file's counter, for ordering mail received in the same second.
std::uint64_t fileNumber(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
    try {
        // Parsing stops at the first character that is no hexadecimal digit, so a name "1f.x"
        // gives 31. A name with no leading number, or one too large to hold, throws and counts as
        // 0.
        return std::stoull(name, nullptr, 16);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

// The caller holds mutex_; this takes no lock of its own.
std::int64_t MailFolders::inboxIdLocked()
{
    SqliteStatement inboxId(*db_, "SELECT id FROM folders WHERE name='INBOX'");
    if (!inboxId.step())
        throw SqliteError("no INBOX");
    return inboxId.integer(0);
}

// Holds no lock here, since planInbox and applyInbox each take mutex_, which cannot be locked
// twice by one thread. The refs are views into listed, which outlives both steps.
std::vector<std::string> MailFolders::syncInbox(const std::vector<ListedMail>& listed)
{
    std::vector<ListedMailRef> refs;
    refs.reserve(listed.size());
    for (const auto& mail : listed)
        refs.push_back({mail.path, mail.receivedTime});
    InboxPlan plan = planInbox("", refs);
    return applyInbox(plan);
}

// Only reads the database; what it finds goes into the plan as copies, so the plan stays usable
// after the views in listed have ended. Sorting and dropping duplicates happen in the caller's
// vector.
InboxPlan MailFolders::planInbox(std::string_view prefix, std::vector<ListedMailRef>& listed)
{
    std::lock_guard lock(mutex_);
    InboxPlan plan;
    plan.inbox = inboxIdLocked();
    // Both sides in path order, walked side by side: nothing of either is
    // copied. The paths with the prefix are one run in that order.
    const auto byPath = [](const ListedMailRef& a, const ListedMailRef& b) { return a.path < b.path; };
    std::sort(listed.begin(), listed.end(), byPath);
    listed.erase(std::unique(listed.begin(), listed.end(),
                             [](const ListedMailRef& a, const ListedMailRef& b) { return a.path == b.path; }),
                 listed.end());
    // The rest of a path after the prefix; none when it has another start.
    const auto rest = [prefix](std::string_view path) -> std::optional<std::string_view> {
        if (path.substr(0, prefix.size()) != prefix)
            return std::nullopt;
        return path.substr(prefix.size());
    };
    const auto isListed = [&](std::string_view path) {
        const auto name = rest(path);
        // The binary search needs listed sorted by byPath, so this may only run after the sort
        // above. The time of 0 is a filler that byPath does not look at.
        return name && std::binary_search(listed.begin(), listed.end(), ListedMailRef{*name, 0}, byPath);
    };
    // Holds names without the prefix, as listed does; std::less<> lets take look up a string_view
    // without building a string.
    std::set<std::string, std::less<>> unlisting;
    {
        SqliteStatement query(*db_, "SELECT file FROM unlisting");
        while (query.step()) {
            std::string path = query.text(0);
            // A path that passes isListed has the prefix, so taking the value of rest is sound
            // here.
            if (isListed(path))
                unlisting.insert(std::string(*rest(path)));
            else
                plan.unlistingDone.push_back(std::move(path));
        }
    }
    // The unlisting check comes first: mail that IMAP took out has no INBOX row any more and would
    // otherwise count as new and come back under another UID. Known mail needs nothing.
    const auto take = [&](const ListedMailRef& mail, bool known) {
        if (unlisting.count(mail.path))
            plan.stillListed.push_back(std::string(prefix) + std::string(mail.path));
        else if (!known)
            plan.fresh.push_back({std::string(prefix) + std::string(mail.path), mail.receivedTime});
    };
    {
        // In the file index's order: no sort of the whole folder.
        SqliteStatement query(
            *db_, "SELECT file, uid FROM messages INDEXED BY messages_by_file WHERE folder=? ORDER BY file");
        query.bind(1, plan.inbox);
        std::size_t next = 0;
        while (query.step()) {
            const std::string file = query.text(0);
            const auto name = rest(file);
            if (!name) {
                plan.gone.push_back(static_cast<std::uint32_t>(query.integer(1)));
                // A row outside the prefix cannot match anything listed, so next stays where it is
                // and the walk goes on in step.
                continue;
            }
            // Listed names below the row's have no row and are new; a row with no equal name is
            // gone. With a, c, d listed and rows a, b, d: a is known, b is gone, c is taken as new
            // when row d comes up, and d is known.
            while (next < listed.size() && listed[next].path < *name)
                take(listed[next++], false);
            if (next < listed.size() && listed[next].path == *name)
                take(listed[next++], true);
            else
                plan.gone.push_back(static_cast<std::uint32_t>(query.integer(1)));
        }
        // What sorts after the last row is new too; for an INBOX without messages this loop takes
        // the whole list.
        while (next < listed.size())
            take(listed[next++], false);
    }

    // A folder message on its way into INBOX: once the index lists its copy,
    // the copy takes its flags and it leaves its folder in the one transaction
    // that gives the copy its UID, so that after a crash it is in one place
    // with its flags. Intents whose copy never got listed are dropped at the
    // first look after a start; later ones may be moves still under way.
    {
        SqliteStatement query(*db_, "SELECT file, folder, uid FROM moving_in");
        while (query.step()) {
            const std::string file = query.text(0);
            const bool copyListed = isListed(file);
            if (copyListed)
                plan.movingIn.emplace(file, std::pair{query.integer(1), static_cast<std::uint32_t>(query.integer(2))});
            // An intent whose copy is not listed is dropped only while movesRecovered_ is false,
            // when it can only stem from an earlier run. After that it may belong to a delivery
            // still going on and must stay.
            if (copyListed || !movesRecovered_)
                plan.intentsDone.push_back(file);
        }
        movesRecovered_ = true;
    }
    return plan;
}

// Hands the plan's stillListed list over to the caller, so a plan is good for one call.
std::vector<std::string> MailFolders::applyInbox(InboxPlan& plan)
{
    std::lock_guard lock(mutex_);
    applyInboxPlan(plan);
    return std::move(plan.stillListed);
}

std::vector<std::string> MailFolders::takeInNewInbox(const std::vector<ListedMail>& added)
{
    std::lock_guard lock(mutex_);
    // planInbox sets movesRecovered_ once it has sorted out the intents left by an earlier run.
    // This call sees only the added mail, so it could not find those, nor mail that is gone:
    // plan.gone and plan.unlistingDone stay empty.
    if (!movesRecovered_)
        throw SqliteError("INBOX taken in before its first full look");
    InboxPlan plan;
    plan.inbox = inboxIdLocked();
    SqliteStatement isUnlisting(*db_, "SELECT 1 FROM unlisting WHERE file=?");
    SqliteStatement isKnown(*db_, "SELECT 1 FROM messages WHERE file=? AND folder=?");
    SqliteStatement moving(*db_, "SELECT folder, uid FROM moving_in WHERE file=?");
    std::unordered_set<std::string_view> seen;
    for (const auto& mail : added) {
        // Nothing is inserted until applyInboxPlan, so isKnown would miss a path given twice and
        // the mail would get two UIDs.
        if (!seen.insert(mail.path).second)
            continue;
        isUnlisting.bind(1, std::string_view(mail.path));
        const bool unlisting = isUnlisting.step();
        // SQLite takes no new values for a statement that was stepped and not reset, so the reset
        // must come before the next turn's bind.
        isUnlisting.reset();
        isKnown.bind(1, std::string_view(mail.path)).bind(2, plan.inbox);
        const bool known = isKnown.step();
        isKnown.reset();
        if (unlisting)
            plan.stillListed.push_back(mail.path);
        else if (!known)
            plan.fresh.push_back(mail);
        moving.bind(1, std::string_view(mail.path));
        if (moving.step()) {
            const std::pair source{moving.integer(0), static_cast<std::uint32_t>(moving.integer(1))};
            plan.movingIn.emplace(mail.path, source);
            plan.intentsDone.push_back(mail.path);
        }
        moving.reset();
    }
    applyInboxPlan(plan);
    return plan.stillListed;
}

// The caller holds mutex_. The database changes form one transaction: new rows, expunged rows, the
// sources of moves and the finished records take effect together or not at all.
void MailFolders::applyInboxPlan(InboxPlan& plan)
{
    const std::int64_t inbox = plan.inbox;
    // movingIn needs no test of its own: wherever an entry is added to it, its file goes into
    // intentsDone too.
    if (plan.fresh.empty() && plan.gone.empty() && plan.intentsDone.empty() && plan.unlistingDone.empty())
        return;
    auto& fresh = plan.fresh;
    // UIDs are given out in this order. Of two mails received in the same second, files "0b" and
    // "0a", the second comes first, as 10 is below 11.
    std::sort(fresh.begin(), fresh.end(), [](const ListedMail& a, const ListedMail& b) {
        return a.receivedTime != b.receivedTime ? a.receivedTime < b.receivedTime
                                                : fileNumber(a.path) < fileNumber(b.path);
    });
    // sizes runs parallel to fresh, so it is filled after the sort. The mail files are read before
    // the transaction begins, so that it is not held open meanwhile.
    std::vector<std::uint64_t> sizes;
    sizes.reserve(fresh.size());
    for (const ListedMail& mail : fresh)
        sizes.push_back(servedSize(mail.path));

    std::vector<std::string> folderFiles;
    SqliteTransaction transaction(*db_);
    // Takes the UIDs for the whole batch at once and counts up from the first: three new mails
    // starting at 8 get 8, 9 and 10. The 0 is never used, as the loop then has no turns.
    std::uint32_t uid = fresh.empty() ? 0 : takeUid(inbox, static_cast<std::uint32_t>(fresh.size()));
    SqliteStatement insert(*db_, "INSERT INTO messages(folder, uid, file, flags, modseq, internaldate, size) "
                                 "VALUES(?, ?, ?, ?, ?, ?, ?)");
    SqliteStatement sourceFlags(*db_, "SELECT flags FROM messages WHERE folder=? AND uid=?");
    for (std::size_t i = 0; i < fresh.size(); ++i, ++uid) {
        std::string flags;
        // The source's flags must be read before the loop over movingIn below deletes its row. If
        // that row is already gone, the copy starts without flags.
        if (auto source = plan.movingIn.find(fresh[i].path); source != plan.movingIn.end()) {
            sourceFlags.bind(1, source->second.first).bind(2, static_cast<std::int64_t>(source->second.second));
            if (sourceFlags.step())
                flags = sourceFlags.text(0);
            sourceFlags.reset();
        }
        insert.bind(1, inbox).bind(2, static_cast<std::int64_t>(uid)).bind(3, std::string_view(fresh[i].path));
        insert.bind(4, std::string_view(flags)).bind(5, static_cast<std::int64_t>(bumpModseq(inbox)));
        insert.bind(6, fresh[i].receivedTime).bind(7, static_cast<std::int64_t>(sizes[i])).run();
    }
    SqliteStatement remove(*db_, "DELETE FROM messages WHERE folder=? AND uid=? RETURNING file");
    for (std::uint32_t goneUid : plan.gone) {
        // The returned file name is left unused: an INBOX mail file belongs to the index and is
        // not deleted here.
        remove.bind(1, inbox).bind(2, static_cast<std::int64_t>(goneUid)).run();
        recordExpunged(inbox, goneUid, bumpModseq(inbox));
    }
    for (const auto& [file, source] : plan.movingIn) {
        remove.bind(1, source.first).bind(2, static_cast<std::int64_t>(source.second));
        // SQLite carries out the whole DELETE in the first step, before it returns a row, so one
        // step both removes the source and yields its file. No row means the source had already
        // left, and there is no file to collect.
        if (remove.step())
            folderFiles.push_back(remove.text(0));
        remove.reset();
        recordExpunged(source.first, source.second, bumpModseq(source.first));
    }
    SqliteStatement dropIntent(*db_, "DELETE FROM moving_in WHERE file=?");
    // Dropped in the same transaction as the move itself: after a crash either the intent and the
    // source are both still there and the move is done again, or both are gone.
    for (const auto& file : plan.intentsDone)
        dropIntent.bind(1, std::string_view(file)).run();
    SqliteStatement forget(*db_, "DELETE FROM unlisting WHERE file=?");
    for (const auto& path : plan.unlistingDone)
        forget.bind(1, std::string_view(path)).run();
    transaction.commit();
    // Files go only after the commit. Removed earlier, a rollback would bring back rows whose
    // files no longer exist.
    removeIfUnreferenced(folderFiles);
}

std::set<std::string> MailFolders::unlisting()
{
    std::lock_guard lock(mutex_);
    std::set<std::string> paths;
    SqliteStatement query(*db_, "SELECT file FROM unlisting");
    while (query.step())
        paths.insert(query.text(0));
    return paths;
}

// Call it only for paths the index has let go of. Without its record, a path still listed looks
// like new mail at the next look and gets a fresh UID.
void MailFolders::forgetUnlisted(const std::vector<std::string>& paths)
{
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(*db_);
    SqliteStatement forget(*db_, "DELETE FROM unlisting WHERE file=?");
    for (const auto& path : paths)
        forget.bind(1, std::string_view(path)).run();
    transaction.commit();
}

// Must come before the index can list path. A look that finds the copy without this record gives
// it no flags and leaves the source in its folder, so the message would be in both places.
void MailFolders::beginMoveIn(std::int64_t folderId, std::uint32_t uid, const std::string& path)
{
    std::lock_guard lock(mutex_);
    SqliteStatement insert(*db_, "INSERT OR REPLACE INTO moving_in(file, folder, uid) VALUES(?, ?, ?)");
    insert.bind(1, std::string_view(path)).bind(2, folderId).bind(3, static_cast<std::int64_t>(uid)).run();
}

void MailFolders::finishMoveIn(const std::string& path, bool delivered)
{
    // A listed copy is left to syncInbox, which moves the flags across with it.
    if (delivered)
        return;
    // Nothing was taken from the source folder yet, so deleting the record is enough to leave the
    // message where it was.
    std::lock_guard lock(mutex_);
    SqliteStatement intent(*db_, "DELETE FROM moving_in WHERE file=?");
    intent.bind(1, std::string_view(path)).run();
}

}  // namespace postbox
