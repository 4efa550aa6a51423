// Reads of many messages at once, for FETCH and SEARCH over a whole folder:
// one statement over a UID range (or one prepared statement in one read
// transaction for scattered UIDs) in place of a query per message.

#include <algorithm>

#include "platform/file.h"
#include "store/mail_folders.h"
#include "store/sqlite_db.h"

namespace postbox {

namespace {

// A read transaction: the database is locked and checked once for all the
// reads inside it, not once per statement.
class ReadTransaction {
public:
    explicit ReadTransaction(SqliteDb& db) : db_(db) { db_.exec("BEGIN"); }
    ~ReadTransaction()
    {
        try {
            db_.exec("COMMIT");
        } catch (const SqliteError&) {
            // A reader has nothing to keep; the statement's own failure was raised already.
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

private:
    SqliteDb& db_;
};

// Cache writes: they need not reach the disk before the next durable change does.
class CacheWrites {
public:
    explicit CacheWrites(SqliteDb& db) : db_(db) { db_.exec("PRAGMA synchronous=NORMAL"); }
    ~CacheWrites()
    {
        try {
            db_.exec("PRAGMA synchronous=FULL");
        } catch (const SqliteError&) {
            // Left at NORMAL only when the database itself fails.
        }
    }
    CacheWrites(const CacheWrites&) = delete;
    CacheWrites& operator=(const CacheWrites&) = delete;

private:
    SqliteDb& db_;
};

// A range query pays off while the UIDs asked for fill a good part of it.
constexpr std::uint64_t kRangeSparseness = 4;

const char* columnsSql(bool withFile, bool withStructure, bool range)
{
    static const char* const kSql[2][2][2] = {
        {{"SELECT uid, '', NULL FROM messages WHERE folder=? AND uid=?",
          "SELECT uid, '', NULL FROM messages WHERE folder=? AND uid BETWEEN ? AND ? ORDER BY uid"},
         {"SELECT uid, '', structure FROM messages WHERE folder=? AND uid=?",
          "SELECT uid, '', structure FROM messages WHERE folder=? AND uid BETWEEN ? AND ? ORDER BY uid"}},
        {{"SELECT uid, file, NULL FROM messages WHERE folder=? AND uid=?",
          "SELECT uid, file, NULL FROM messages WHERE folder=? AND uid BETWEEN ? AND ? ORDER BY uid"},
         {"SELECT uid, file, structure FROM messages WHERE folder=? AND uid=?",
          "SELECT uid, file, structure FROM messages WHERE folder=? AND uid BETWEEN ? AND ? ORDER BY uid"}},
    };
    return kSql[withFile][withStructure][range];
}

MailFolders::StoredParts partsFrom(const SqliteStatement& row)
{
    MailFolders::StoredParts parts;
    parts.uid = static_cast<std::uint32_t>(row.integer(0));
    parts.file = row.text(1);
    if (!row.isNull(2))
        parts.structure = row.text(2);
    return parts;
}

}  // namespace

std::vector<MailFolders::StoredParts> MailFolders::storedParts(std::int64_t folderId, std::vector<std::uint32_t> uids,
                                                               bool withFile, bool withStructure)
{
    std::vector<StoredParts> found;
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    if (uids.empty())
        return found;
    found.reserve(uids.size());
    std::lock_guard lock(mutex_);
    const std::uint64_t span = std::uint64_t{uids.back()} - uids.front() + 1;
    if (span <= uids.size() * kRangeSparseness) {
        SqliteStatement query(*db_, columnsSql(withFile, withStructure, true));
        query.bind(1, folderId).bind(2, std::int64_t{uids.front()}).bind(3, std::int64_t{uids.back()});
        auto wanted = uids.begin();
        while (query.step()) {
            const auto uid = static_cast<std::uint32_t>(query.integer(0));
            while (wanted != uids.end() && *wanted < uid)
                ++wanted;
            if (wanted != uids.end() && *wanted == uid)
                found.push_back(partsFrom(query));
        }
        return found;
    }
    ReadTransaction transaction(*db_);
    SqliteStatement query(*db_, columnsSql(withFile, withStructure, false));
    for (std::uint32_t uid : uids) {
        query.reset();
        query.bind(1, folderId).bind(2, std::int64_t{uid});
        if (query.step())
            found.push_back(partsFrom(query));
    }
    return found;
}

const MailFolders::StoredParts* MailFolders::partsOf(const std::vector<StoredParts>& parts, std::uint32_t uid)
{
    auto it = std::lower_bound(parts.begin(), parts.end(), uid,
                               [](const StoredParts& p, std::uint32_t u) { return p.uid < u; });
    return it != parts.end() && it->uid == uid ? &*it : nullptr;
}

void MailFolders::setStructures(std::int64_t folderId,
                                const std::vector<std::pair<std::uint32_t, std::string>>& structures)
{
    if (structures.empty())
        return;
    std::lock_guard lock(mutex_);
    CacheWrites cache(*db_);
    SqliteTransaction transaction(*db_);
    SqliteStatement update(*db_, "UPDATE messages SET structure=? WHERE folder=? AND uid=?");
    for (const auto& [uid, bytes] : structures)
        update.bindBlob(1, bytes).bind(2, folderId).bind(3, std::int64_t{uid}).run();
    transaction.commit();
}

void MailFolders::readStored(const std::string& file, std::string& bytes)
{
    FileErrorKind error = FileErrorKind::None;
    auto opened = File::open(file, FileAccess::ReadNoLink, FileShare::ReadWrite, error);
    if (!opened)
        throw FileError(error, 0, "cannot read " + file);
    // One read at the file's length and a byte more: a mail file is a
    // regular file, so a read that comes back short has reached its end.
    bytes.resize(static_cast<std::size_t>(opened->length()) + 1);
    std::size_t have = 0;
    while (true) {
        const std::size_t asked = bytes.size() - have;
        const std::size_t got = opened->read(bytes.data() + have, asked);
        have += got;
        if (got < asked)
            break;
        bytes.resize(have * 2);
    }
    bytes.resize(have);
}

}  // namespace postbox
