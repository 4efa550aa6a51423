// The IMAP state of one postbox: opening and recovery, and the folders.

#include "store/mail_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <unordered_set>

#include "platform/file.h"
#include "store/sqlite_db.h"
#include "store/text.h"

namespace postbox {

namespace {

// Run at each opening, so every statement must bear being repeated. IF NOT EXISTS leaves an
// existing table as it is: a column added here does not reach databases already made.
// messages_by_file is not unique, so several rows may name one file, and a file can go only when
// no row names it.
constexpr const char* kSchema = R"(
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS folders(
  id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, uidvalidity INTEGER NOT NULL,
  uidnext INTEGER NOT NULL, highestmodseq INTEGER NOT NULL, special TEXT NOT NULL DEFAULT '');
CREATE TABLE IF NOT EXISTS messages(
  folder INTEGER NOT NULL, uid INTEGER NOT NULL, file TEXT NOT NULL, flags TEXT NOT NULL,
  modseq INTEGER NOT NULL, internaldate INTEGER NOT NULL, size INTEGER NOT NULL, structure BLOB,
  PRIMARY KEY(folder, uid)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS messages_by_file ON messages(file);
CREATE INDEX IF NOT EXISTS messages_by_modseq ON messages(folder, modseq);
CREATE TABLE IF NOT EXISTS expunged(folder INTEGER NOT NULL, uid INTEGER NOT NULL, modseq INTEGER NOT NULL,
  PRIMARY KEY(folder, uid)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS subscriptions(name TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS unlisting(file TEXT PRIMARY KEY);
CREATE TABLE IF NOT EXISTS moving_in(file TEXT PRIMARY KEY, folder INTEGER NOT NULL, uid INTEGER NOT NULL);
)";

struct StandardFolder {
    const char* name;
    const char* specialUse;
};
constexpr StandardFolder kStandardFolders[] = {
    {"Sent", "\\Sent"}, {"Drafts", "\\Drafts"}, {"Trash", "\\Trash"}, {"Junk", "\\Junk"}, {"Archive", "\\Archive"},
};

constexpr const char* kStateFile = "state.sqlite";

// Reads by position, so each SELECT passed to it must list id, name, uidvalidity, uidnext,
// highestmodseq, special in this order.
MailFolder folderFrom(const SqliteStatement& row)
{
    MailFolder folder;
    folder.id = row.integer(0);
    folder.name = row.text(1);
    folder.uidValidity = static_cast<std::uint32_t>(row.integer(2));
    folder.uidNext = static_cast<std::uint32_t>(row.integer(3));
    folder.highestModseq = static_cast<std::uint64_t>(row.integer(4));
    folder.specialUse = row.text(5);
    return folder;
}

// IMAP takes INBOX in any case, so "inbox" and "Inbox" match too. Other folder names are compared
// exactly, as SQLite does by default.
bool isInboxName(const std::string& name)
{
    return upperCase(name) == kInboxName;
}

// Children go first, since rmdir only removes an empty folder. Errors are passed over, and a
// missing path does nothing.
void removeTree(const std::string& path)
{
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name == "." || name == "..")
                continue;
            const std::string child = joinPath(path, name);
            struct stat st {};
            // lstat, not stat: a symbolic link to a folder is unlinked itself, and what it points
            // to is not entered.
            if (::lstat(child.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
                removeTree(child);
            else
                ::unlink(child.c_str());
        }
        ::closedir(dir);
    }
    ::rmdir(path.c_str());
}

}  // namespace

std::string MailFolders::stateFolderOf(const std::string& indexPath)
{
    return indexPath + ".imap";
}

bool MailFolders::exists(const std::string& indexPath)
{
    struct stat st {};
    // Looks for the database, not just its folder, so a folder left without one does not count as
    // a state.
    return ::stat(joinPath(stateFolderOf(indexPath), kStateFile).c_str(), &st) == 0;
}

void MailFolders::remove(const std::string& indexPath)
{
    removeTree(stateFolderOf(indexPath));
}

MailFolders::MailFolders(const std::string& indexPath) : folder_(stateFolderOf(indexPath))
{
    if (!makeFolders(folder_))
        throw SqliteError("cannot make " + folder_);
    // The state names senders and subjects: private like the mail files.
    const std::string path = joinPath(folder_, kStateFile);
    // Made before SQLite opens it, so that it starts with kPrivateFileMode. SQLite takes an empty
    // file for a new database and gives its WAL and shared-memory files the mode of the database
    // file.
    if (const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode); fd >= 0)
        ::close(fd);
    db_ = std::make_unique<SqliteDb>(path);
    // WAL keeps readers apart from the writer; FULL makes each commit durable.
    db_->exec("PRAGMA journal_mode=WAL");
    db_->exec("PRAGMA synchronous=FULL");
    // One per postbox, for as long as a session holds it: a small page
    // cache, since the large reads (a whole folder) go through it once.
    db_->exec("PRAGMA cache_size=-256");
    // The order matters. The folders need the tables, and removeStrayFiles needs the INBOX row:
    // without it the comparison with its id is NULL, no file counts as known, and every .msg file
    // in the folder would be unlinked.
    makeSchema();
    makeStandardFolders();
    removeStrayFiles();
}

// Defined here, where sqlite_db.h makes SqliteDb complete, as the unique_ptr needs in order to
// delete it.
MailFolders::~MailFolders() = default;

void MailFolders::makeSchema()
{
    db_->exec(kSchema);
}

// Returns the stored value and stores the one after it; start counts only while the key has no
// row. With start 1000 the first call gives 1000 and stores 1001, and the next gives 1001 whatever
// its start. Reading and writing are two statements, so the caller holds mutex_ and a transaction.
std::int64_t MailFolders::nextValue(const char* key, std::int64_t start)
{
    SqliteStatement read(*db_, "SELECT value FROM meta WHERE key=?");
    read.bind(1, std::string_view(key));
    std::int64_t value = read.step() ? read.integer(0) : start;
    SqliteStatement write(*db_, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)");
    write.bind(1, std::string_view(key)).bind(2, value + 1).run();
    return value;
}

void MailFolders::makeStandardFolders()
{
    std::lock_guard lock(mutex_);
    // The 'made' row is committed together with the folders: a crash in between leaves neither,
    // and the next opening starts over. Once it is there, a standard folder that was removed is
    // not made again.
    SqliteStatement made(*db_, "SELECT value FROM meta WHERE key='made'");
    if (made.step())
        return;
    SqliteTransaction transaction(*db_);
    createLocked(kInboxName, "", true);
    for (const auto& folder : kStandardFolders)
        createLocked(folder.name, folder.specialUse, true);
    db_->exec("INSERT INTO meta(key, value) VALUES('made', 1)");
    transaction.commit();
}

// Files a crash left behind an append that never committed.
void MailFolders::removeStrayFiles()
{
    std::lock_guard lock(mutex_);
    std::unordered_set<std::string> known;
    SqliteStatement files(*db_, "SELECT DISTINCT file FROM messages WHERE folder<>(SELECT id FROM folders WHERE name='INBOX')");
    while (files.step())
        known.insert(files.text(0));
    DIR* dir = ::opendir(folder_.c_str());
    if (!dir)
        return;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // known holds full paths, so messages.file must be spelled just as joinPath spells it
        // here, or a file in use would look stray. The database and its side files do not end in
        // .msg and stay.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".msg") == 0 && !known.count(joinPath(folder_, name)))
            ::unlink(joinPath(folder_, name).c_str());
    }
    ::closedir(dir);
}

// Does not lock: the caller holds mutex_, as for the other methods ending in Locked.
std::optional<MailFolder> MailFolders::folderLocked(const std::string& name)
{
    SqliteStatement query(*db_, "SELECT id, name, uidvalidity, uidnext, highestmodseq, special FROM folders WHERE name=?");
    query.bind(1, isInboxName(name) ? std::string_view(kInboxName) : std::string_view(name));
    if (!query.step())
        return std::nullopt;
    return folderFrom(query);
}

std::vector<MailFolder> MailFolders::folders()
{
    std::lock_guard lock(mutex_);
    std::vector<MailFolder> all;
    SqliteStatement query(*db_, "SELECT id, name, uidvalidity, uidnext, highestmodseq, special FROM folders ORDER BY name");
    while (query.step())
        all.push_back(folderFrom(query));
    return all;
}

std::optional<MailFolder> MailFolders::folder(const std::string& name)
{
    std::lock_guard lock(mutex_);
    return folderLocked(name);
}

// An existing folder is left unchanged and reported as Exists, which lets create and rename call
// this for every folder above a name. The first UIDVALIDITY of a state comes from the clock, kept
// to 31 bits, and later ones count up from it: if INBOX gets 1700000000, the five standard folders
// get the next five numbers.
FolderResult MailFolders::createLocked(const std::string& name, const std::string& specialUse, bool subscribe)
{
    if (folderLocked(name))
        return FolderResult::Exists;
    // UIDVALIDITY only ever grows, so a folder made again never meets its old UIDs.
    const std::int64_t validity = nextValue("uidvalidity", static_cast<std::int64_t>(std::time(nullptr)) & 0x7fffffff);
    SqliteStatement insert(*db_,
                           "INSERT INTO folders(name, uidvalidity, uidnext, highestmodseq, special) VALUES(?, ?, 1, 1, ?)");
    insert.bind(1, std::string_view(name)).bind(2, validity).bind(3, std::string_view(specialUse)).run();
    if (subscribe) {
        // The row may already be there, since dropping a folder leaves its subscription in place.
        SqliteStatement sub(*db_, "INSERT OR IGNORE INTO subscriptions(name) VALUES(?)");
        sub.bind(1, std::string_view(name)).run();
    }
    ++changes_;
    return FolderResult::Ok;
}

FolderResult MailFolders::create(const std::string& name)
{
    std::lock_guard lock(mutex_);
    // An empty name is refused, while INBOX in any spelling is reported as existing.
    if (name.empty() || isInboxName(name))
        return isInboxName(name) ? FolderResult::Exists : FolderResult::Refused;
    if (folderLocked(name))
        return FolderResult::Exists;
    SqliteTransaction transaction(*db_);
    // The folders above it, as a path names them.
    for (std::size_t at = name.find(kFolderSeparator); at != std::string::npos;
         at = name.find(kFolderSeparator, at + 1)) {
        // With '/' as the separator, "a/b/c" gives "a" and then "a/b". A leading separator gives
        // an empty name, which is passed over.
        const std::string above = name.substr(0, at);
        if (!above.empty() && !isInboxName(above))
            createLocked(above, "", false);
    }
    createLocked(name, "", false);
    transaction.commit();
    return FolderResult::Ok;
}

void MailFolders::dropFolderLocked(std::int64_t id, std::vector<std::string>& files)
{
    // Collected before the rows are deleted, since afterwards nothing tells which files the folder
    // used. The caller supplies the transaction and deals with the files after its commit.
    SqliteStatement list(*db_, "SELECT DISTINCT file FROM messages WHERE folder=?");
    list.bind(1, id);
    while (list.step())
        files.push_back(list.text(0));
    for (const char* sql : {"DELETE FROM messages WHERE folder=?", "DELETE FROM expunged WHERE folder=?",
                            "DELETE FROM moving_in WHERE folder=?", "DELETE FROM folders WHERE id=?"}) {
        SqliteStatement drop(*db_, sql);
        drop.bind(1, id).run();
    }
}

// Removes this one folder; folders below it keep their rows and names.
FolderResult MailFolders::removeFolder(const std::string& name)
{
    std::lock_guard lock(mutex_);
    if (isInboxName(name))
        return FolderResult::Refused;
    auto found = folderLocked(name);
    if (!found)
        return FolderResult::Missing;
    std::vector<std::string> files;
    SqliteTransaction transaction(*db_);
    dropFolderLocked(found->id, files);
    transaction.commit();
    ++changes_;
    // Only after the commit: a crash in between leaves files without rows, which removeStrayFiles
    // can clear at the next opening, whereas the reverse order could leave rows naming files that
    // are gone.
    removeIfUnreferenced(files);
    return FolderResult::Ok;
}

FolderResult MailFolders::rename(const std::string& from, const std::string& to)
{
    std::lock_guard lock(mutex_);
    if (isInboxName(from) || isInboxName(to) || to.empty())
        return FolderResult::Refused;
    auto source = folderLocked(from);
    if (!source)
        return FolderResult::Missing;
    if (folderLocked(to))
        return FolderResult::Exists;
    // The folder itself comes first, then those below it, with only the front of the name
    // exchanged: renaming "a" to "b" turns "a/x" into "b/x".
    std::vector<std::pair<std::int64_t, std::string>> moving{{source->id, to}};
    const std::string prefix = from + kFolderSeparator;
    SqliteStatement below(*db_, "SELECT id, name FROM folders WHERE substr(name, 1, ?)=?");
    below.bind(1, static_cast<std::int64_t>(prefix.size())).bind(2, std::string_view(prefix));
    while (below.step())
        moving.emplace_back(below.integer(0), to + kFolderSeparator + below.text(1).substr(prefix.size()));
    SqliteTransaction transaction(*db_);
    for (const auto& [id, name] : moving) {
        // A name already taken ends the rename without a commit, so the updates made so far do not
        // stay.
        if (folderLocked(name))
            return FolderResult::Exists;
        // Its UIDs stay valid: every UIDVALIDITY is given once, so no reader
        // can take the renamed folder for one that had this name before.
        SqliteStatement update(*db_, "UPDATE folders SET name=? WHERE id=?");
        update.bind(1, std::string_view(name)).bind(2, id).run();
    }
    // After the updates, because the new name may lie below the old one. Renaming "a" to "a/b"
    // first frees "a", which is then made anew, empty and with its own UIDVALIDITY.
    for (std::size_t at = to.find(kFolderSeparator); at != std::string::npos; at = to.find(kFolderSeparator, at + 1))
        createLocked(to.substr(0, at), "", false);
    transaction.commit();
    ++changes_;
    return FolderResult::Ok;
}

// May list names that have no folder, since subscriptions are kept apart from the folders.
std::set<std::string> MailFolders::subscriptions()
{
    std::lock_guard lock(mutex_);
    std::set<std::string> names;
    SqliteStatement query(*db_, "SELECT name FROM subscriptions");
    while (query.step())
        names.insert(query.text(0));
    return names;
}

void MailFolders::subscribe(const std::string& name, bool on)
{
    std::lock_guard lock(mutex_);
    SqliteStatement change(*db_, on ? "INSERT OR IGNORE INTO subscriptions(name) VALUES(?)"
                                    : "DELETE FROM subscriptions WHERE name=?");
    // INBOX is stored in one spelling, so that unsubscribing "inbox" finds the row made for
    // "INBOX". The string built here lives only to the end of the statement, so bind and run must
    // stay in one expression.
    change.bind(1, std::string_view(isInboxName(name) ? std::string(kInboxName) : name)).run();
}

std::set<std::string> splitFlags(const std::string& text)
{
    std::set<std::string> flags;
    std::size_t at = 0;
    while (at < text.size()) {
        // Without a further space find gives npos, and min turns that into the end of the text.
        // Two spaces in a row give end == at, and no empty flag is inserted.
        const std::size_t end = std::min(text.find(' ', at), text.size());
        if (end > at)
            flags.insert(text.substr(at, end - at));
        at = end + 1;
    }
    return flags;
}

// The set is sorted, so equal sets give the same text, and an empty set gives an empty one.
// splitFlags restores the set as long as no flag is empty or contains a space.
std::string joinFlags(const std::set<std::string>& flags)
{
    std::string text;
    for (const auto& flag : flags) {
        if (!text.empty())
            text += ' ';
        text += flag;
    }
    return text;
}

}  // namespace postbox
