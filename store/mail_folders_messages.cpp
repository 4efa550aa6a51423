// The IMAP state of one postbox: the messages of its folders.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/file.h"
#include "store/mail_folders.h"
#include "store/sqlite_db.h"
#include "store/stored_form.h"

namespace postbox {

namespace {

// messageFrom reads these columns by position, uid as 0 up to file as 5, so a column added or
// moved here must be matched there.
constexpr const char* kMessageColumns = "uid, flags, modseq, internaldate, size, file";

FolderMessage messageFrom(const SqliteStatement& row)
{
    FolderMessage message;
    // SQLite integers are signed 64-bit values, so the unsigned fields are cast when bound and
    // cast back here.
    message.uid = static_cast<std::uint32_t>(row.integer(0));
    message.flags = row.text(1);
    message.modseq = static_cast<std::uint64_t>(row.integer(2));
    message.internalDate = row.integer(3);
    message.size = static_cast<std::uint64_t>(row.integer(4));
    message.file = row.text(5);
    return message;
}

// A mail file's bytes, never through a symbolic link.
std::string readWhole(const std::string& path)
{
    std::string bytes;
    MailFolders::readStored(path, bytes);
    return bytes;
}

// Writes a new file durably (data, then its name in the folder).
void writeDurably(const std::string& path, const std::string& bytes)
{
    // CreateNew refuses a name that already exists, so a mail file that is already there is never
    // overwritten.
    FileErrorKind error = FileErrorKind::None;
    auto file = File::open(path, FileAccess::CreateNew, FileShare::None, error);
    if (!file)
        throw FileError(error, 0, "cannot create " + path);
    file->write(bytes);
    file->sync();
    file->close();
    syncFolder(folderOf(path));
}

// A second name for a mail file inside the state folder: a hard link where
// the file system allows one, else a copy.
void linkDurably(const std::string& from, const std::string& to)
{
    // A hard link shares data that is already stored, so only the folder with the new name needs
    // syncing. Whatever makes link fail leads to the copy; if the target name is taken, the copy
    // fails as well, because writeDurably creates only new files.
    if (::link(from.c_str(), to.c_str()) == 0) {
        syncFolder(folderOf(to));
        return;
    }
    writeDurably(to, readWhole(from));
}

}  // namespace

std::string MailFolders::servedBytes(const std::string& file)
{
    return servedFromStored(readWhole(file));
}

// Gives the folder its next mod-sequence: with highestmodseq at 41, 42 is stored and returned for
// the caller to put on the row it changes. Callers hold mutex_ and have a transaction open, so the
// counter and that row are committed together. An unknown folder throws before the caller's
// commit.
std::uint64_t MailFolders::bumpModseq(std::int64_t folderId)
{
    SqliteStatement update(*db_, "UPDATE folders SET highestmodseq=highestmodseq+1 WHERE id=? RETURNING highestmodseq");
    update.bind(1, folderId);
    if (!update.step())
        throw SqliteError("no folder " + std::to_string(folderId));
    const auto modseq = static_cast<std::uint64_t>(update.integer(0));
    update.reset();
    // This counter is in memory and not part of the transaction: it stays raised even when the
    // caller never reaches its commit.
    ++changes_;
    return modseq;
}

// Reserves count consecutive UIDs and returns the first. With uidnext at 10 and count 3, the
// update stores and returns 13, and 13 - 3 = 10, so the caller owns 10, 11 and 12. A count of 0
// reserves nothing, but an unknown folder still throws.
std::uint32_t MailFolders::takeUid(std::int64_t folderId, std::uint32_t count)
{
    SqliteStatement update(*db_, "UPDATE folders SET uidnext=uidnext+? WHERE id=? RETURNING uidnext");
    update.bind(1, static_cast<std::int64_t>(count)).bind(2, folderId);
    if (!update.step())
        throw SqliteError("no folder " + std::to_string(folderId));
    const auto next = static_cast<std::uint32_t>(update.integer(0));
    update.reset();
    return next - count;
}

// Leaves a trace of a message whose row is gone, which changesSince and expungedSince find by its
// modseq. Callers pass a fresh value from bumpModseq for the folder the message left, in the
// transaction that deletes the row.
void MailFolders::recordExpunged(std::int64_t folderId, std::uint32_t uid, std::uint64_t modseq)
{
    SqliteStatement insert(*db_, "INSERT OR REPLACE INTO expunged(folder, uid, modseq) VALUES(?, ?, ?)");
    insert.bind(1, folderId).bind(2, static_cast<std::int64_t>(uid)).bind(3, static_cast<std::int64_t>(modseq)).run();
}

// Only draws the name; the caller creates the file. append and copy commit the drawn number in a
// transaction of its own first, so a failure later on skips that number instead of handing it out
// again.
std::string MailFolders::newFolderFile()
{
    return joinPath(folder_, std::to_string(nextValue("file", 1)) + ".msg");
}

// Removes the folders' own files that no message names any more (never the
// mail files of INBOX: the postbox index decides on those).
void MailFolders::removeIfUnreferenced(const std::vector<std::string>& files)
{
    SqliteStatement used(*db_, "SELECT 1 FROM messages WHERE file=? LIMIT 1");
    const std::string prefix = folder_ + "/";
    for (const auto& file : files) {
        // Only paths that begin with the state folder are candidates; the files of INBOX lie
        // elsewhere and are passed over.
        if (file.compare(0, prefix.size(), prefix) != 0)
            continue;
        used.bind(1, std::string_view(file));
        // Rows in several folders can share one file, since copy reuses it outside INBOX.
        // Expunging one of two such copies still finds the other row here, and the file stays
        // until the last one goes.
        const bool stillUsed = used.step();
        // SQLite refuses new bindings on a statement that is still stepping, so it is reset before
        // the next file is bound.
        used.reset();
        if (!stillUsed)
            ::unlink(file.c_str());
    }
}

std::vector<FolderMessage> MailFolders::messages(std::int64_t folderId)
{
    std::lock_guard lock(mutex_);
    std::vector<FolderMessage> all;
    SqliteStatement query(*db_, (std::string("SELECT ") + kMessageColumns + " FROM messages WHERE folder=? ORDER BY uid").c_str());
    query.bind(1, folderId);
    while (query.step())
        all.push_back(messageFrom(query));
    return all;
}

// Walks the folder in UID order without building a list, and leaves out the file column. The
// callback runs with mutex_ held and the query open, so a slow one keeps other callers waiting.
void MailFolders::forEachMessage(std::int64_t folderId, const std::function<void(const MessageRow&)>& each)
{
    std::lock_guard lock(mutex_);
    SqliteStatement query(*db_, "SELECT uid, flags, modseq, internaldate, size FROM messages WHERE folder=? ORDER BY uid");
    query.bind(1, folderId);
    // One row object is refilled for each message, so a callback must copy what it wants to keep.
    MessageRow row;
    while (query.step()) {
        const std::string flags = query.text(1);
        row.uid = static_cast<std::uint32_t>(query.integer(0));
        row.flags = flags;
        row.modseq = static_cast<std::uint64_t>(query.integer(2));
        row.internalDate = query.integer(3);
        row.size = static_cast<std::uint64_t>(query.integer(4));
        each(row);
    }
}

std::size_t MailFolders::messageCount(std::int64_t folderId)
{
    std::lock_guard lock(mutex_);
    SqliteStatement query(*db_, "SELECT count(*) FROM messages WHERE folder=?");
    query.bind(1, folderId);
    return query.step() ? static_cast<std::size_t>(query.integer(0)) : 0;
}

// The bound is exclusive: asked with 40, it returns rows at 41 and above. New messages appear as
// well as changed flags, because append and copy also stamp their rows with a fresh modseq.
std::vector<FolderMessage> MailFolders::changedSince(std::int64_t folderId, std::uint64_t modseq)
{
    std::lock_guard lock(mutex_);
    std::vector<FolderMessage> changed;
    SqliteStatement query(
        *db_, (std::string("SELECT ") + kMessageColumns + " FROM messages WHERE folder=? AND modseq>? ORDER BY uid").c_str());
    query.bind(1, folderId).bind(2, static_cast<std::int64_t>(modseq));
    while (query.step())
        changed.push_back(messageFrom(query));
    return changed;
}

// Reads the highest modseq, the changed messages and the expunged UIDs under one lock, so no other
// method of this object can slip a change between them. A caller that passes highestModseq back
// next time gets just what came later.
FolderChanges MailFolders::changesSince(std::int64_t folderId, std::uint64_t modseq)
{
    std::lock_guard lock(mutex_);
    FolderChanges changes;
    SqliteStatement highest(*db_, "SELECT highestmodseq FROM folders WHERE id=?");
    highest.bind(1, folderId);
    // For an unknown folder the caller's own value comes back, so its mark does not move.
    changes.highestModseq = highest.step() ? static_cast<std::uint64_t>(highest.integer(0)) : modseq;
    SqliteStatement changed(
        *db_, (std::string("SELECT ") + kMessageColumns + " FROM messages WHERE folder=? AND modseq>? ORDER BY uid").c_str());
    changed.bind(1, folderId).bind(2, static_cast<std::int64_t>(modseq));
    while (changed.step())
        changes.changed.push_back(messageFrom(changed));
    SqliteStatement expunged(*db_, "SELECT uid FROM expunged WHERE folder=? AND modseq>? ORDER BY uid");
    expunged.bind(1, folderId).bind(2, static_cast<std::int64_t>(modseq));
    while (expunged.step())
        changes.expunged.push_back(static_cast<std::uint32_t>(expunged.integer(0)));
    return changes;
}

// The result is sorted by UID, not by the order in which the messages were removed.
std::vector<std::uint32_t> MailFolders::expungedSince(std::int64_t folderId, std::uint64_t modseq)
{
    std::lock_guard lock(mutex_);
    std::vector<std::uint32_t> uids;
    SqliteStatement query(*db_, "SELECT uid FROM expunged WHERE folder=? AND modseq>? ORDER BY uid");
    query.bind(1, folderId).bind(2, static_cast<std::int64_t>(modseq));
    while (query.step())
        uids.push_back(static_cast<std::uint32_t>(query.integer(0)));
    return uids;
}

std::optional<FolderMessage> MailFolders::message(std::int64_t folderId, std::uint32_t uid)
{
    std::lock_guard lock(mutex_);
    SqliteStatement query(*db_, (std::string("SELECT ") + kMessageColumns + " FROM messages WHERE folder=? AND uid=?").c_str());
    query.bind(1, folderId).bind(2, static_cast<std::int64_t>(uid));
    if (!query.step())
        return std::nullopt;
    return messageFrom(query);
}

// Returns 0 when no message of the folder has this file, which cannot be mistaken for a message
// because IMAP UIDs start at 1. The path must match the stored text exactly.
std::uint32_t MailFolders::uidOfFile(std::int64_t folderId, const std::string& path)
{
    std::lock_guard lock(mutex_);
    SqliteStatement query(*db_, "SELECT uid FROM messages WHERE folder=? AND file=?");
    query.bind(1, folderId).bind(2, std::string_view(path));
    return query.step() ? static_cast<std::uint32_t>(query.integer(0)) : 0;
}

// Works in three steps: commit a file number, write the file, then add the row with its UID and
// modseq in a second transaction. If the last step fails, no UID is used up and no row points at
// the file.
std::uint32_t MailFolders::append(std::int64_t folderId, const std::string& storedBytes, const std::string& flags,
                                  std::int64_t internalDate)
{
    std::lock_guard lock(mutex_);
    // The recorded size is that of the served form, which can differ from the length of the stored
    // bytes.
    const std::uint64_t size = servedFromStored(storedBytes).size();
    std::string file;
    {
        SqliteTransaction transaction(*db_);
        file = newFolderFile();
        transaction.commit();
    }
    // The file is on disk before any row names it; one no row names is
    // removed at the next opening.
    writeDurably(file, storedBytes);
    SqliteTransaction transaction(*db_);
    const std::uint32_t uid = takeUid(folderId, 1);
    const std::uint64_t modseq = bumpModseq(folderId);
    SqliteStatement insert(*db_, "INSERT INTO messages(folder, uid, file, flags, modseq, internaldate, size) "
                                 "VALUES(?, ?, ?, ?, ?, ?, ?)");
    insert.bind(1, folderId).bind(2, static_cast<std::int64_t>(uid)).bind(3, std::string_view(file));
    insert.bind(4, std::string_view(flags)).bind(5, static_cast<std::int64_t>(modseq)).bind(6, internalDate);
    insert.bind(7, static_cast<std::int64_t>(size)).run();
    transaction.commit();
    return uid;
}

// Applies one flag change to many messages in a single transaction. UIDs without a row are passed
// over silently; those that fail the unchangedSince test are listed in refused, and the rest still
// go ahead.
FlagUpdate MailFolders::changeFlags(std::int64_t folderId, const std::vector<std::uint32_t>& uids, FlagChange how,
                                    const std::set<std::string>& flags, std::optional<std::uint64_t> unchangedSince)
{
    std::lock_guard lock(mutex_);
    FlagUpdate update;
    SqliteTransaction transaction(*db_);
    SqliteStatement read(*db_, (std::string("SELECT ") + kMessageColumns + " FROM messages WHERE folder=? AND uid=?").c_str());
    SqliteStatement write(*db_, "UPDATE messages SET flags=?, modseq=? WHERE folder=? AND uid=?");
    for (std::uint32_t uid : uids) {
        read.bind(1, folderId).bind(2, static_cast<std::int64_t>(uid));
        if (!read.step()) {
            read.reset();
            continue;
        }
        FolderMessage message = messageFrom(read);
        read.reset();
        // The limit itself still passes: with unchangedSince 50, a message at modseq 50 is changed
        // and one at 51 is refused.
        if (unchangedSince && message.modseq > *unchangedSince) {
            update.refused.push_back(uid);
            continue;
        }
        // The flags are worked on as a set, so adding one that is present or removing one that is
        // absent has no effect.
        std::set<std::string> now = splitFlags(message.flags);
        if (how == FlagChange::Replace)
            now = flags;
        else if (how == FlagChange::Add)
            now.insert(flags.begin(), flags.end());
        else
            for (const auto& flag : flags)
                now.erase(flag);
        const std::string text = joinFlags(now);
        // With unchangedSince given, even an unchanged text goes on to get a new modseq and is
        // reported as changed.
        if (text == message.flags && !unchangedSince)
            continue;  // nothing changes: no new mod-sequence
        message.flags = text;
        // Each message gets its own value: three changes in a folder at 10 are stamped 11, 12 and
        // 13.
        message.modseq = bumpModseq(folderId);
        write.bind(1, std::string_view(text)).bind(2, static_cast<std::int64_t>(message.modseq));
        write.bind(3, folderId).bind(4, static_cast<std::int64_t>(uid)).run();
        update.changed.push_back(std::move(message));
    }
    transaction.commit();
    return update;
}

// Deletes the rows and returns file paths for INBOX only, where the files are left to the caller.
// For other folders unreferenced files are removed here and the result is empty. A UID that is
// unknown, or listed a second time, finds no row and is skipped.
std::vector<std::string> MailFolders::expunge(std::int64_t folderId, const std::vector<std::uint32_t>& uids)
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> files;
    SqliteTransaction transaction(*db_);
    // Deletes the row and yields its file name in one step, as the name could not be looked up
    // afterwards.
    SqliteStatement read(*db_, "DELETE FROM messages WHERE folder=? AND uid=? RETURNING file");
    SqliteStatement unlist(*db_, "INSERT OR IGNORE INTO unlisting(file) VALUES(?)");
    const bool inbox = [&] {
        SqliteStatement name(*db_, "SELECT name FROM folders WHERE id=?");
        name.bind(1, folderId);
        return name.step() && name.text(0) == kInboxName;
    }();
    for (std::uint32_t uid : uids) {
        read.bind(1, folderId).bind(2, static_cast<std::int64_t>(uid));
        if (!read.step()) {
            read.reset();
            continue;
        }
        files.push_back(read.text(0));
        read.reset();
        recordExpunged(folderId, uid, bumpModseq(folderId));
        // Recorded in the same transaction as the deletion, so the list of INBOX files still to be
        // dealt with survives a crash before the caller gets to them.
        if (inbox)
            unlist.bind(1, std::string_view(files.back())).run();
    }
    transaction.commit();
    if (inbox)
        return files;
    // Runs after the commit, because an unlink cannot be rolled back: done earlier, a failed
    // commit would leave rows naming files that are gone.
    removeIfUnreferenced(files);
    return {};
}

// Copies or moves messages and returns pairs of old and new UID, in the order asked for. UIDs
// missing from the source are left out. Outside INBOX the new row names the same file as the old
// one; from INBOX each message first gets a file of its own.
std::vector<UidPair> MailFolders::copy(std::int64_t fromId, const std::vector<std::uint32_t>& uids, std::int64_t toId,
                                       bool move, std::vector<std::string>* unlistFromInbox)
{
    std::lock_guard lock(mutex_);
    const bool fromInbox = [&] {
        SqliteStatement name(*db_, "SELECT name FROM folders WHERE id=?");
        name.bind(1, fromId);
        return name.step() && name.text(0) == kInboxName;
    }();
    std::vector<FolderMessage> sources;
    {
        SqliteStatement read(*db_, (std::string("SELECT ") + kMessageColumns + " FROM messages WHERE folder=? AND uid=?").c_str());
        for (std::uint32_t uid : uids) {
            read.bind(1, fromId).bind(2, static_cast<std::int64_t>(uid));
            if (read.step())
                sources.push_back(messageFrom(read));
            read.reset();
        }
    }
    // A mail file of INBOX belongs to the postbox index: the folder gets a
    // name of its own for it, made durable before any row names it.
    std::vector<std::string> files;
    if (fromInbox) {
        {
            SqliteTransaction transaction(*db_);
            for (std::size_t i = 0; i < sources.size(); ++i)
                files.push_back(newFolderFile());
            transaction.commit();
        }
        for (std::size_t i = 0; i < sources.size(); ++i)
            linkDurably(sources[i].file, files[i]);
    }
    std::vector<UidPair> pairs;
    SqliteTransaction transaction(*db_);
    // One block of UIDs is taken for all messages: sources 3 and 7 with uidnext at 20 become 20
    // and 21, and uidnext ends at 22.
    std::uint32_t uid = takeUid(toId, static_cast<std::uint32_t>(sources.size()));
    // Flags, date, size and the cached structure are taken straight from the source row, so that
    // row must still exist when this runs.
    SqliteStatement insert(*db_, "INSERT INTO messages(folder, uid, file, flags, modseq, internaldate, size, structure) "
                                 "SELECT ?, ?, ?, flags, ?, internaldate, size, structure FROM messages WHERE folder=? AND uid=?");
    SqliteStatement remove(*db_, "DELETE FROM messages WHERE folder=? AND uid=?");
    SqliteStatement unlist(*db_, "INSERT OR IGNORE INTO unlisting(file) VALUES(?)");
    for (std::size_t i = 0; i < sources.size(); ++i, ++uid) {
        const std::string& file = fromInbox ? files[i] : sources[i].file;
        insert.bind(1, toId).bind(2, static_cast<std::int64_t>(uid)).bind(3, std::string_view(file));
        // The new row is stamped from the destination's counter; the source folder's counter moves
        // only on a move.
        insert.bind(4, static_cast<std::int64_t>(bumpModseq(toId))).bind(5, fromId);
        insert.bind(6, static_cast<std::int64_t>(sources[i].uid)).run();
        pairs.push_back({sources[i].uid, uid});
        if (!move)
            continue;
        // Comes after the insert, which selects from this row.
        remove.bind(1, fromId).bind(2, static_cast<std::int64_t>(sources[i].uid)).run();
        recordExpunged(fromId, sources[i].uid, bumpModseq(fromId));
        if (fromInbox) {
            // Taken out of INBOX in the same transaction: after a crash the
            // message is in the destination only.
            unlist.bind(1, std::string_view(sources[i].file)).run();
            // Filled before the commit, so the list counts only when copy returns normally.
            if (unlistFromInbox)
                unlistFromInbox->push_back(sources[i].file);
        }
    }
    transaction.commit();
    return pairs;
}

// The modseq is left alone, so changedSince and changesSince do not report a new date. An unknown
// UID changes nothing.
void MailFolders::setInternalDate(std::int64_t folderId, std::uint32_t uid, std::int64_t date)
{
    std::lock_guard lock(mutex_);
    SqliteStatement update(*db_, "UPDATE messages SET internaldate=? WHERE folder=? AND uid=?");
    update.bind(1, date).bind(2, folderId).bind(3, static_cast<std::int64_t>(uid)).run();
}

// An empty result means nothing is cached: a missing message and a NULL column look the same to
// the caller. append does not fill the column; setStructure does.
std::string MailFolders::structure(std::int64_t folderId, std::uint32_t uid)
{
    std::lock_guard lock(mutex_);
    SqliteStatement query(*db_, "SELECT structure FROM messages WHERE folder=? AND uid=?");
    query.bind(1, folderId).bind(2, static_cast<std::int64_t>(uid));
    return query.step() && !query.isNull(0) ? query.text(0) : std::string();
}

// Must not run inside a transaction, where SQLite does not let the synchronous setting change.
// mutex_ is held throughout, so no other method of this object writes under the weaker setting.
void MailFolders::setStructure(std::int64_t folderId, std::uint32_t uid, const std::string& bytes)
{
    std::lock_guard lock(mutex_);
    // A cache: it need not reach the disk before the next durable change does.
    db_->exec("PRAGMA synchronous=NORMAL");
    try {
        SqliteStatement update(*db_, "UPDATE messages SET structure=? WHERE folder=? AND uid=?");
        update.bindBlob(1, bytes).bind(2, folderId).bind(3, static_cast<std::int64_t>(uid)).run();
    } catch (...) {
        // The setting belongs to the connection and outlives this call, so it is put back on
        // failure too; otherwise later mail changes would be committed with less durability.
        db_->exec("PRAGMA synchronous=FULL");
        throw;
    }
    db_->exec("PRAGMA synchronous=FULL");
}

}  // namespace postbox
