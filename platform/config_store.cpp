/*
 * Keeps a tree of keys and their values in two SQLite tables, where each key row points to its
 * parent. A path is split at backslashes and walked one row at a time from the root or from an
 * open key, and the row id reached becomes the handle that value reads and writes use. Each handle
 * shares ownership of the store, which keeps the connection open as long as a handle exists.
 * Creating a path runs in a transaction, and nested transactions share one depth counter on the
 * store.
 */
#include "platform/config_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include "platform/file.h"

namespace postbox {

namespace {

// Runs on every open, since SQLite's foreign key enforcement is set per connection and the
// cascading deletes depend on it. NOCASE on both name columns makes lookups, uniqueness and
// ordering ignore ASCII case. The root row is its own parent, which satisfies the foreign key
// without a special case.
constexpr const char* kSchema = R"sql(
PRAGMA foreign_keys = ON;
CREATE TABLE IF NOT EXISTS keys(
    id INTEGER PRIMARY KEY,
    parent INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL COLLATE NOCASE,
    UNIQUE(parent, name));
INSERT OR IGNORE INTO keys(id, parent, name) VALUES(0, 0, '');
CREATE TABLE IF NOT EXISTS vals(
    key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
    name TEXT NOT NULL COLLATE NOCASE,
    type INTEGER NOT NULL,
    data BLOB NOT NULL,
    PRIMARY KEY(key, name));
)sql";

// Must agree with the root row in the schema and with the "id <> 0" filters in the queries.
constexpr std::int64_t kRootId = 0;

// One prepared statement, finalised on every way out.
class Statement {
public:
    // A failed prepare leaves a null statement: the binds then do nothing and step() reports
    // SQLITE_ERROR, so callers need to check only the step result. Parameters count from 1,
    // columns from 0.
    Statement(sqlite3* db, const char* sql)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK)
            stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    Statement& bind(int i, std::int64_t v)
    {
        if (stmt_)
            sqlite3_bind_int64(stmt_, i, v);
        return *this;
    }
    Statement& bindText(int i, const std::string& s)
    {
        // SQLITE_TRANSIENT makes SQLite copy the bytes, so the string need not outlive the call.
        // The explicit length keeps any zero bytes.
        if (stmt_)
            sqlite3_bind_text(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& bindBlob(int i, const std::string& s)
    {
        if (stmt_)
            sqlite3_bind_blob(stmt_, i, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string bytes(int col) const
    {
        const void* p = sqlite3_column_blob(stmt_, col);
        int n = sqlite3_column_bytes(stmt_, col);
        // SQLite returns a null pointer for a zero-length blob, so an empty value comes back as an
        // empty string.
        return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
    }

private:
    sqlite3_stmt* stmt_ = nullptr;
};

// Empty parts are dropped, so leading, trailing and doubled backslashes have no effect: "\A\\B\"
// gives A and B.
std::vector<std::string> splitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::string part;
    for (char c : path) {
        if (c == '\\') {
            if (!part.empty())
                parts.push_back(part);
            part.clear();
        } else {
            part += c;
        }
    }
    if (!part.empty())
        parts.push_back(part);
    return parts;
}

std::optional<std::int64_t> findChild(sqlite3* db, std::int64_t parent, const std::string& name)
{
    // Without "id <> 0" the root, being its own parent, would turn up among its own children.
    Statement s(db, "SELECT id FROM keys WHERE parent = ?1 AND name = ?2 AND id <> 0");
    s.bind(1, parent).bindText(2, name);
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    return s.integer(0);
}

std::optional<std::int64_t> findOrCreateChild(sqlite3* db, std::int64_t parent, const std::string& name)
{
    if (auto id = findChild(db, parent, name))
        return id;
    Statement s(db, "INSERT INTO keys(parent, name) VALUES(?1, ?2)");
    s.bind(1, parent).bindText(2, name);
    if (s.step() != SQLITE_DONE)
        return std::nullopt;
    // The id column is an INTEGER PRIMARY KEY and therefore the rowid, so this is the new key's
    // id.
    return sqlite3_last_insert_rowid(db);
}

// An empty path returns the starting key itself. With create set, a failure midway leaves the keys
// already inserted, so callers wrap the walk in a transaction.
std::optional<std::int64_t> walk(sqlite3* db, std::int64_t from, const std::string& path, bool create)
{
    std::int64_t id = from;
    for (const auto& part : splitPath(path)) {
        auto next = create ? findOrCreateChild(db, id, part) : findChild(db, id, part);
        if (!next)
            return std::nullopt;
        id = *next;
    }
    return id;
}

}  // namespace

// ---- ConfigStore ----

std::shared_ptr<ConfigStore> ConfigStore::open(const std::string& path, std::string* error)
{
    // Create the file private to its owner before SQLite does: it holds password hashes.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kPrivateFileMode);
    if (fd < 0) {
        if (error)
            *error = "cannot open " + path;
        return nullptr;
    }
    ::close(fd);

    sqlite3* db = nullptr;
    // No SQLITE_OPEN_CREATE: the file already exists with its private mode.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        if (error)
            *error = db ? sqlite3_errmsg(db) : "cannot open " + path;
        // SQLite may hand back a handle even when opening fails; it must be closed, after its
        // message has been copied.
        sqlite3_close(db);
        return nullptr;
    }
    // Waits up to five seconds for another connection's lock, and is set before the schema runs so
    // that this is covered too.
    sqlite3_busy_timeout(db, 5000);
    // From here the store owns the connection, and the early return below closes it through the
    // destructor.
    std::shared_ptr<ConfigStore> store(new ConfigStore(db, path));
    if (!store->exec("PRAGMA synchronous = FULL") || !store->exec(kSchema)) {
        if (error)
            *error = sqlite3_errmsg(db);
        return nullptr;
    }
    return store;
}

ConfigStore::~ConfigStore()
{
    // Statements are locals finalised within each method, so none of them is still open to make
    // the close fail.
    sqlite3_close(db_);
}

bool ConfigStore::exec(const char* sql)
{
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::optional<ConfigKey> ConfigStore::openKey(const std::string& path)
{
    auto id = walk(db_, kRootId, path, false);
    if (!id)
        return std::nullopt;
    return ConfigKey(shared_from_this(), *id);
}

std::optional<ConfigKey> ConfigStore::createKey(const std::string& path)
{
    Transaction t(*this);
    auto id = walk(db_, kRootId, path, true);
    if (!id || !t.commit())
        return std::nullopt;
    return ConfigKey(shared_from_this(), *id);
}

// Only the outermost transaction issues SQL; an inner one just raises the depth. BEGIN IMMEDIATE
// takes the write lock at once, so contention shows up here and not at the first write. If it
// fails, the object stays inactive and commit() returns false.
ConfigStore::Transaction::Transaction(ConfigStore& store) : store_(store)
{
    if (store_.transactionDepth_ > 0) {
        active_ = true;
    } else {
        active_ = store_.exec("BEGIN IMMEDIATE");
        outer_ = active_;
    }
    if (active_)
        ++store_.transactionDepth_;
}

ConfigStore::Transaction::~Transaction()
{
    if (!active_)
        return;
    --store_.transactionDepth_;
    if (outer_)
        store_.exec("ROLLBACK");
}

bool ConfigStore::Transaction::commit()
{
    if (!active_)
        return false;
    // Cleared before COMMIT so that the destructor neither lowers the depth a second time nor
    // rolls back again.
    active_ = false;
    --store_.transactionDepth_;
    // An inner commit writes nothing durable yet; the outer transaction still decides.
    if (!outer_)
        return true;
    if (store_.exec("COMMIT"))
        return true;
    // A failed COMMIT can leave the transaction open, which would make the next BEGIN fail.
    store_.exec("ROLLBACK");
    return false;
}

// ---- ConfigKey ----

std::optional<ConfigKey> ConfigKey::openSubkey(const std::string& name) const
{
    auto id = walk(store_->db_, id_, name, false);
    if (!id)
        return std::nullopt;
    return ConfigKey(store_, *id);
}

std::optional<ConfigKey> ConfigKey::createSubkey(const std::string& path) const
{
    ConfigStore::Transaction t(*store_);
    auto id = walk(store_->db_, id_, path, true);
    if (!id || !t.commit())
        return std::nullopt;
    return ConfigKey(store_, *id);
}

// Looks up one direct child and does not split the name, so a path with backslashes finds nothing.
// The schema's cascades remove the subkeys and values below.
bool ConfigKey::deleteSubkey(const std::string& name) const
{
    auto id = findChild(store_->db_, id_, name);
    if (!id)
        return false;
    Statement s(store_->db_, "DELETE FROM keys WHERE id = ?1");
    s.bind(1, *id);
    return s.step() == SQLITE_DONE;
}

// Each call runs a fresh query, so deleting or adding a key between calls shifts the later
// indexes.
SubkeyName ConfigKey::subkeyName(std::size_t index) const
{
    Statement s(store_->db_,
                "SELECT name FROM keys WHERE parent = ?1 AND id <> 0 ORDER BY name LIMIT 1 OFFSET ?2");
    s.bind(1, id_).bind(2, static_cast<std::int64_t>(index));
    if (s.step() != SQLITE_ROW)
        return {};
    std::string name = s.bytes(0);
    // The limit counts the terminating zero: 127 bytes are found, 128 are TooLong.
    if (name.size() + 1 > kSubkeyNameCapacity)
        return {SubkeyName::Status::TooLong, {}};
    return {SubkeyName::Status::Found, std::move(name)};
}

std::vector<std::string> ConfigKey::subkeyNames() const
{
    Statement s(store_->db_, "SELECT name FROM keys WHERE parent = ?1 AND id <> 0 ORDER BY name");
    s.bind(1, id_);
    std::vector<std::string> names;
    while (s.step() == SQLITE_ROW)
        names.push_back(s.bytes(0));
    return names;
}

std::optional<std::string> ConfigKey::readValue(const std::string& name, std::size_t capacity) const
{
    Statement s(store_->db_, "SELECT data FROM vals WHERE key = ?1 AND name = ?2");
    s.bind(1, id_).bindText(2, name);
    if (s.step() != SQLITE_ROW)
        return std::nullopt;
    std::string data = s.bytes(0);
    if (data.size() > capacity)
        return std::nullopt;
    return data;
}

// The capacity applies twice: to the raw data, then to the text plus its zero. With capacity 4,
// "abc" is read, "abcd" fails the second check, and "abc" followed by two zero bytes fails the
// first.
std::optional<std::string> ConfigKey::readText(const std::string& name, std::size_t capacity) const
{
    auto data = readValue(name, capacity);
    if (!data)
        return std::nullopt;
    auto zero = data->find('\0');
    if (zero != std::string::npos)
        data->resize(zero);
    // The reader's buffer must also hold the terminating zero.
    if (data->size() + 1 > capacity)
        return std::nullopt;
    return data;
}

std::optional<std::uint32_t> ConfigKey::readNumber(const std::string& name) const
{
    auto data = readValue(name, 4);
    // Longer data already failed the capacity of 4; this refuses shorter data. The stored type is
    // not looked at.
    if (!data || data->size() != 4)
        return std::nullopt;
    std::uint32_t v = 0;
    // Starts from the last byte because the lowest comes first: 01 02 00 00 gives 513. The cast
    // stops bytes above 0x7F from being sign-extended.
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>((*data)[static_cast<std::size_t>(i)]);
    return v;
}

// A name that differs only in case hits the conflict clause, which replaces type and data but
// leaves the name spelled as first written.
bool ConfigKey::writeValue(const std::string& name, std::uint32_t type, const std::string& data) const
{
    Statement s(store_->db_,
                "INSERT INTO vals(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data");
    s.bind(1, id_).bindText(2, name).bind(3, type).bindBlob(4, data);
    return s.step() == SQLITE_DONE;
}

bool ConfigKey::writeText(const std::string& name, const std::string& text) const
{
    return writeValue(name, kValueText, text);
}

bool ConfigKey::writeNumber(const std::string& name, std::uint32_t number) const
{
    // Shifts fix the byte order whatever the host uses, matching readNumber.
    std::string data(4, '\0');
    for (std::size_t i = 0; i < 4; ++i)
        data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
    return writeValue(name, kValueNumber, data);
}

// The message is copied, since SQLite may reuse its own buffer on the next call.
std::string ConfigStore::lastFailure() const
{
    if (sqlite3_errcode(db_) != SQLITE_OK)
        return sqlite3_errmsg(db_);
    return {};
}

}  // namespace postbox
