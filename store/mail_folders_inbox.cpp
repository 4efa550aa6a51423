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

    // After a crash: a folder message on its way into INBOX is in one place.
    std::vector<std::pair<std::int64_t, std::uint32_t>> movedIn;
    bool dropIntents = false;
    if (!movesRecovered_) {
        movesRecovered_ = true;
        SqliteStatement query(*db_, "SELECT file, folder, uid FROM moving_in");
        while (query.step()) {
            dropIntents = true;
            if (listedPaths.count(query.text(0)))
                movedIn.emplace_back(query.integer(1), static_cast<std::uint32_t>(query.integer(2)));
        }
    }
    const bool staleUnlisting = unlisting.size() != stillListed.size();
    if (fresh.empty() && gone.empty() && movedIn.empty() && !dropIntents && !staleUnlisting)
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
                                 "VALUES(?, ?, ?, '', ?, ?, ?)");
    for (std::size_t i = 0; i < fresh.size(); ++i, ++uid) {
        insert.bind(1, inbox).bind(2, static_cast<std::int64_t>(uid)).bind(3, std::string_view(fresh[i]->path));
        insert.bind(4, static_cast<std::int64_t>(bumpModseq(inbox))).bind(5, fresh[i]->receivedTime);
        insert.bind(6, static_cast<std::int64_t>(sizes[i])).run();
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
    if (dropIntents)
        db_->exec("DELETE FROM moving_in");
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
    std::lock_guard lock(mutex_);
    std::vector<std::string> files;
    SqliteTransaction transaction(*db_);
    SqliteStatement intent(*db_, "DELETE FROM moving_in WHERE file=? RETURNING folder, uid");
    intent.bind(1, std::string_view(path));
    if (intent.step() && delivered) {
        const std::int64_t folder = intent.integer(0);
        const auto uid = static_cast<std::uint32_t>(intent.integer(1));
        intent.reset();
        SqliteStatement remove(*db_, "DELETE FROM messages WHERE folder=? AND uid=? RETURNING file");
        remove.bind(1, folder).bind(2, static_cast<std::int64_t>(uid));
        if (remove.step()) {
            files.push_back(remove.text(0));
            remove.reset();
            recordExpunged(folder, uid, bumpModseq(folder));
        }
    } else {
        intent.reset();
    }
    transaction.commit();
    removeIfUnreferenced(files);
}

}  // namespace postbox
