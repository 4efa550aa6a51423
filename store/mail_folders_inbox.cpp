// The IMAP state of one postbox: INBOX kept in step with the postbox index.

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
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
        return std::stoull(name, nullptr, 16);
    } catch (const std::exception&) {
        return 0;
    }
}

}  // namespace

std::vector<std::string> MailFolders::syncInbox(const std::vector<ListedMail>& listed)
{
    std::lock_guard lock(mutex_);
    SqliteStatement inboxId(*db_, "SELECT id FROM folders WHERE name='INBOX'");
    if (!inboxId.step())
        throw SqliteError("no INBOX");
    const std::int64_t inbox = inboxId.integer(0);

    std::unordered_map<std::string, std::uint32_t> known;
    {
        SqliteStatement query(*db_, "SELECT file, uid FROM messages WHERE folder=?");
        query.bind(1, inbox);
        while (query.step())
            known.emplace(query.text(0), static_cast<std::uint32_t>(query.integer(1)));
    }
    std::unordered_set<std::string> unlisting;
    {
        SqliteStatement query(*db_, "SELECT file FROM unlisting");
        while (query.step())
            unlisting.insert(query.text(0));
    }
    std::unordered_set<std::string> listedPaths;
    std::vector<const ListedMail*> fresh;
    std::vector<std::string> stillListed;
    for (const auto& mail : listed) {
        if (!listedPaths.insert(mail.path).second)
            continue;
        if (unlisting.count(mail.path))
            stillListed.push_back(mail.path);
        else if (!known.count(mail.path))
            fresh.push_back(&mail);
    }
    std::vector<std::uint32_t> gone;
    for (const auto& [path, uid] : known)
        if (!listedPaths.count(path))
            gone.push_back(uid);

    // A folder message on its way into INBOX: once the index lists its copy,
    // the copy takes its flags and it leaves its folder in the one transaction
    // that gives the copy its UID, so that after a crash it is in one place
    // with its flags. Intents whose copy never got listed are dropped at the
    // first look after a start; later ones may be moves still under way.
    std::unordered_map<std::string, std::pair<std::int64_t, std::uint32_t>> movingIn;
    std::vector<std::pair<std::int64_t, std::uint32_t>> movedIn;
    std::vector<std::string> intentsDone;
    {
        SqliteStatement query(*db_, "SELECT file, folder, uid FROM moving_in");
        while (query.step()) {
            const std::string file = query.text(0);
            const std::pair<std::int64_t, std::uint32_t> source{query.integer(1),
                                                                 static_cast<std::uint32_t>(query.integer(2))};
            if (listedPaths.count(file)) {
                movedIn.push_back(source);
                movingIn.emplace(file, source);
            }
            if (listedPaths.count(file) || !movesRecovered_)
                intentsDone.push_back(file);
        }
        movesRecovered_ = true;
    }
    const bool staleUnlisting = unlisting.size() != stillListed.size();
    if (fresh.empty() && gone.empty() && intentsDone.empty() && !staleUnlisting)
        return stillListed;

    std::sort(fresh.begin(), fresh.end(), [](const ListedMail* a, const ListedMail* b) {
        return a->receivedTime != b->receivedTime ? a->receivedTime < b->receivedTime
                                                  : fileNumber(a->path) < fileNumber(b->path);
    });
    std::vector<std::uint64_t> sizes;
    sizes.reserve(fresh.size());
    for (const ListedMail* mail : fresh)
        sizes.push_back(servedSize(mail->path));

    std::vector<std::string> folderFiles;
    SqliteTransaction transaction(*db_);
    std::uint32_t uid = fresh.empty() ? 0 : takeUid(inbox, static_cast<std::uint32_t>(fresh.size()));
    SqliteStatement insert(*db_, "INSERT INTO messages(folder, uid, file, flags, modseq, internaldate, size) "
                                 "VALUES(?, ?, ?, ?, ?, ?, ?)");
    SqliteStatement sourceFlags(*db_, "SELECT flags FROM messages WHERE folder=? AND uid=?");
    for (std::size_t i = 0; i < fresh.size(); ++i, ++uid) {
        std::string flags;
        if (auto source = movingIn.find(fresh[i]->path); source != movingIn.end()) {
            sourceFlags.bind(1, source->second.first).bind(2, static_cast<std::int64_t>(source->second.second));
            if (sourceFlags.step())
                flags = sourceFlags.text(0);
            sourceFlags.reset();
        }
        insert.bind(1, inbox).bind(2, static_cast<std::int64_t>(uid)).bind(3, std::string_view(fresh[i]->path));
        insert.bind(4, std::string_view(flags)).bind(5, static_cast<std::int64_t>(bumpModseq(inbox)));
        insert.bind(6, fresh[i]->receivedTime).bind(7, static_cast<std::int64_t>(sizes[i])).run();
    }
    SqliteStatement remove(*db_, "DELETE FROM messages WHERE folder=? AND uid=? RETURNING file");
    for (std::uint32_t goneUid : gone) {
        remove.bind(1, inbox).bind(2, static_cast<std::int64_t>(goneUid)).run();
        recordExpunged(inbox, goneUid, bumpModseq(inbox));
    }
    for (const auto& [folder, sourceUid] : movedIn) {
        remove.bind(1, folder).bind(2, static_cast<std::int64_t>(sourceUid));
        if (remove.step())
            folderFiles.push_back(remove.text(0));
        remove.reset();
        recordExpunged(folder, sourceUid, bumpModseq(folder));
    }
    SqliteStatement dropIntent(*db_, "DELETE FROM moving_in WHERE file=?");
    for (const auto& file : intentsDone)
        dropIntent.bind(1, std::string_view(file)).run();
    // What the index no longer lists needs no unlisting any more.
    SqliteStatement forget(*db_, "DELETE FROM unlisting WHERE file=?");
    for (const auto& path : unlisting)
        if (!listedPaths.count(path))
            forget.bind(1, std::string_view(path)).run();
    transaction.commit();
    removeIfUnreferenced(folderFiles);
    return stillListed;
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

void MailFolders::forgetUnlisted(const std::vector<std::string>& paths)
{
    std::lock_guard lock(mutex_);
    SqliteTransaction transaction(*db_);
    SqliteStatement forget(*db_, "DELETE FROM unlisting WHERE file=?");
    for (const auto& path : paths)
        forget.bind(1, std::string_view(path)).run();
    transaction.commit();
}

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
    std::lock_guard lock(mutex_);
    SqliteStatement intent(*db_, "DELETE FROM moving_in WHERE file=?");
    intent.bind(1, std::string_view(path)).run();
}

}  // namespace postbox
