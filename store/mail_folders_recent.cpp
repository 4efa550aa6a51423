// The IMAP state of one postbox: which messages are recent, that is, not yet
// told to any session that opened their folder for changes.

#include <string>

#include "store/mail_folders.h"
#include "store/sqlite_db.h"

namespace postbox {

namespace {

// One mark per folder and UIDVALIDITY: a folder made again starts afresh.
std::string recentKey(const MailFolder& folder)
{
    return "recent." + std::to_string(folder.id) + "." + std::to_string(folder.uidValidity);
}

}  // namespace

std::uint32_t MailFolders::recentMarkLocked(const MailFolder& folder)
{
    SqliteStatement read(*db_, "SELECT value FROM meta WHERE key=?");
    const std::string key = recentKey(folder);
    read.bind(1, std::string_view(key));
    return read.step() ? static_cast<std::uint32_t>(read.integer(0)) : 0;
}

std::uint32_t MailFolders::recentAbove(const MailFolder& folder)
{
    std::lock_guard lock(mutex_);
    return recentMarkLocked(folder);
}

std::uint32_t MailFolders::claimRecent(const MailFolder& folder, std::uint32_t lastUid)
{
    std::lock_guard lock(mutex_);
    const std::uint32_t mark = recentMarkLocked(folder);
    if (lastUid <= mark)
        return mark;
    // Losing the mark in a crash only shows messages as recent once more:
    // it need not reach the disk before the next durable change does.
    db_->exec("PRAGMA synchronous=NORMAL");
    try {
        SqliteStatement write(*db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
        const std::string key = recentKey(folder);
        write.bind(1, std::string_view(key)).bind(2, static_cast<std::int64_t>(lastUid)).run();
    } catch (...) {
        db_->exec("PRAGMA synchronous=FULL");
        throw;
    }
    db_->exec("PRAGMA synchronous=FULL");
    return mark;
}

std::size_t MailFolders::recentCount(const MailFolder& folder)
{
    std::lock_guard lock(mutex_);
    SqliteStatement count(*db_, "SELECT count(*) FROM messages WHERE folder=? AND uid>?");
    count.bind(1, folder.id).bind(2, static_cast<std::int64_t>(recentMarkLocked(folder)));
    return count.step() ? static_cast<std::size_t>(count.integer(0)) : 0;
}

}  // namespace postbox
