#pragma once
// The gateway's configuration store: a tree of keys holding named values, shaped
// like the registry operations the gateway uses, kept in one SQLite database.
// Key and value names compare without regard to ASCII case and keep their case;
// subkeys enumerate in name order. Values keep the registry's type numbers.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sqlite3;

namespace postbox {

inline constexpr std::uint32_t kValueText = 1;    // REG_SZ
inline constexpr std::uint32_t kValueNumber = 4;  // REG_DWORD, 4 bytes little-endian

// Capacity of the buffer a subkey name is read into, its terminating zero included.
inline constexpr std::size_t kSubkeyNameCapacity = 128;

class ConfigStore;

// The result of asking for the name of the subkey at an index.
struct SubkeyName {
    enum class Status { Found, NoMore, TooLong } status = Status::NoMore;
    std::string name;  // set when Found
};

class ConfigKey {
public:
    ConfigKey(std::shared_ptr<ConfigStore> store, std::int64_t id) : store_(std::move(store)), id_(id) {}

    std::optional<ConfigKey> openSubkey(const std::string& name) const;
    // Opens the subkey, creating it (and every key on the way) when missing.
    std::optional<ConfigKey> createSubkey(const std::string& path) const;
    // Deletes a subkey with everything below it.
    bool deleteSubkey(const std::string& name) const;
    // Name of the subkey at index i, in name order; names longer than the
    // 128-byte name buffer holds are reported as TooLong.
    SubkeyName subkeyName(std::size_t index) const;
    // Every subkey's full name, in name order.
    std::vector<std::string> subkeyNames() const;

    // Reads a value's raw data; fails when absent or when it holds more than capacity bytes.
    std::optional<std::string> readValue(const std::string& name, std::size_t capacity) const;
    // Reads a text value through a buffer of capacity bytes: the data up to the
    // first zero byte; fails when absent, when the data do not fit, or when no
    // room is left for the terminating zero.
    std::optional<std::string> readText(const std::string& name, std::size_t capacity) const;
    // Reads a 4-byte number value.
    std::optional<std::uint32_t> readNumber(const std::string& name) const;

    bool writeValue(const std::string& name, std::uint32_t type, const std::string& data) const;
    // Writes a text without a terminating zero.
    bool writeText(const std::string& name, const std::string& text) const;
    bool writeNumber(const std::string& name, std::uint32_t number) const;

    ConfigStore& store() const { return *store_; }

private:
    std::shared_ptr<ConfigStore> store_;
    std::int64_t id_;
};

class ConfigStore : public std::enable_shared_from_this<ConfigStore> {
public:
    // Opens (creating when missing) the store file; none when it cannot be opened.
    static std::shared_ptr<ConfigStore> open(const std::string& path, std::string* error = nullptr);
    ~ConfigStore();
    ConfigStore(const ConfigStore&) = delete;
    ConfigStore& operator=(const ConfigStore&) = delete;

    // Opens a key below the root by its backslash-separated path.
    std::optional<ConfigKey> openKey(const std::string& path);
    // Opens a key below the root, creating it and the keys above it when missing.
    std::optional<ConfigKey> createKey(const std::string& path);

    // A group of writes that takes effect all together or not at all. Nested
    // transactions join the outer one. Ends with rollback unless committed.
    class Transaction {
    public:
        explicit Transaction(ConfigStore& store);
        ~Transaction();
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        bool active() const { return active_; }
        bool commit();

    private:
        ConfigStore& store_;
        bool active_ = false;
        bool outer_ = false;
    };

    sqlite3* db() const { return db_; }
    // What the database said about its last failure, while it still says it (a
    // rollback clears it); empty when the last step succeeded.
    std::string lastFailure() const;
    const std::string& path() const { return path_; }

private:
    ConfigStore(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
    bool exec(const char* sql);

    sqlite3* db_;
    std::string path_;
    int transactionDepth_ = 0;
    friend class ConfigKey;
};

}  // namespace postbox
