// The configuration store's values and the postbox directory built from them.
//
// byte 0 bit 0 chooses the part:
//  0  one value: byte 1 type, bytes 2-3 and 4-5 two read capacities (16 bits,
//     little-endian), byte 6 name length (up to 31), the name, then the data.
//     Written with ConfigKey::writeValue and read back under other letter
//     cases: readValue gives the data when they fit, readText at most
//     capacity - 1 bytes and never a zero byte, readNumber only 4 bytes.
//  1  a Users key: up to four subkeys, each a length-prefixed name and five
//     values ("Password", "Full Name", "Email Address", "PO File", "Default PO
//     Box"), each one a flag byte (bit 0 absent, bits 1-7 type), a length byte
//     and the data. Passwords are kept in the hash form (or empty) so that no
//     load hashes a clear text; index files are kept inside the scratch folder.
//     PostboxDirectory::load must take exactly the subkeys whose values read,
//     choose the right default, and give the same directory when loaded again
//     and after a save.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/config_store.h"
#include "platform/file.h"
#include "store/postbox_directory.h"
#include "store/store_keys.h"
#include "store/text.h"

namespace {

using namespace postbox;
using postbox::fuzz::ScratchFolder;

constexpr const char* kGatewayKey = "Software\\Quenmark\\POP3 SMTP Gateway";
constexpr std::string_view kHashPrefix = "$argon2id$";
constexpr const char* kValueNames[] = {keys::kPassword, keys::kFullName, keys::kEmailAddress, keys::kPoFile,
                                       keys::kDefaultPoBox};

ConfigStore& store()
{
    static std::shared_ptr<ConfigStore> opened = [] {
        auto s = ConfigStore::open(ScratchFolder::file("values.sqlite"));
        FUZZ_CHECK(s != nullptr);
        return s;
    }();
    return *opened;
}

const std::string& indexFolder()
{
    static const std::string folder = [] {
        std::string f = ScratchFolder::file("idx");
        FUZZ_CHECK(makeFolders(f));
        return f;
    }();
    return folder;
}

std::string lowerCase(std::string text)
{
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

class Reader {
public:
    Reader(const std::uint8_t* data, std::size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}
    std::uint8_t byte() { return pos_ < size_ ? static_cast<std::uint8_t>(data_[pos_++]) : 0; }
    std::string take(std::size_t n)
    {
        n = std::min(n, size_ - pos_);
        std::string s(data_ + pos_, n);
        pos_ += n;
        return s;
    }
    std::string rest() { return take(size_ - pos_); }

private:
    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// What reading a text through a buffer of capacity bytes gives.
std::optional<std::string> textThrough(const std::string& data, std::size_t capacity)
{
    if (data.size() > capacity)
        return std::nullopt;
    std::string text = data.substr(0, data.find('\0'));
    if (text.size() + 1 > capacity)
        return std::nullopt;
    return text;
}

void valueRoundTrip(Reader& in)
{
    const std::uint8_t typeByte = in.byte();
    const std::uint32_t type = typeByte == 0xFF ? 0xFFFFFFFFu : typeByte;
    const std::size_t capacities[] = {in.byte() | std::size_t{in.byte()} << 8, in.byte() | std::size_t{in.byte()} << 8};
    std::string name = in.take(in.byte() % 32);
    std::replace(name.begin(), name.end(), '\0', 'x');
    const std::string data = in.rest();

    // A fresh key each time: values of earlier inputs are gone.
    if (auto parent = store().openKey("Software\\Fuzz"))
        parent->deleteSubkey("Values");
    auto key = store().createKey("Software\\Fuzz\\Values");
    FUZZ_CHECK(key.has_value());
    FUZZ_CHECK(key->writeValue(name, type, data));

    for (std::size_t capacity : capacities) {
        for (const std::string& asked : {name, upperCase(name), lowerCase(name)}) {
            auto raw = key->readValue(asked, capacity);
            FUZZ_CHECK(raw.has_value() == (data.size() <= capacity));
            if (raw)
                FUZZ_CHECK(*raw == data);

            auto text = key->readText(asked, capacity);
            auto expected = textThrough(data, capacity);
            FUZZ_CHECK(text.has_value() == expected.has_value());
            if (text) {
                FUZZ_CHECK(capacity > 0 && text->size() <= capacity - 1);
                FUZZ_CHECK(text->find('\0') == std::string::npos);
                FUZZ_CHECK(*text == *expected);
            }
        }
    }
    auto number = key->readNumber(upperCase(name));
    FUZZ_CHECK(number.has_value() == (data.size() == 4));
    if (number) {
        std::uint32_t v = 0;
        for (int i = 3; i >= 0; --i)
            v = (v << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
        FUZZ_CHECK(*number == v);
    }
    FUZZ_CHECK(!key->readValue(name + "?", 1 << 20).has_value());
    // Rewriting under another case replaces the one value.
    FUZZ_CHECK(key->writeValue(upperCase(name), kValueText, "again"));
    FUZZ_CHECK(key->readValue(lowerCase(name), 16) == std::optional<std::string>("again"));
}

// A postbox as the directory holds it, for comparing two loads.
struct Loaded {
    std::string name, password, fullName, email, indexPath;
    bool operator==(const Loaded&) const = default;
};

struct DirectoryView {
    std::map<std::string, Loaded> postboxes;
    std::string defaultName;  // empty when there is none
    std::set<std::string> skipped;
    bool operator==(const DirectoryView&) const = default;
};

DirectoryView viewOf(const PostboxDirectory& directory)
{
    DirectoryView view;
    for (const auto& [key, p] : directory.postboxes())
        view.postboxes[key] = {p->name(), p->password(), p->fullName(), p->emailAddress(), p->indexPath()};
    if (directory.defaultPostbox())
        view.defaultName = directory.defaultPostbox()->name();
    view.skipped = directory.skippedSubkeys();
    return view;
}

void writeUsers(Reader& in, const ConfigKey& users)
{
    const int count = 1 + in.byte() % 4;
    for (int i = 0; i < count; ++i) {
        std::string name = in.take(in.byte());
        std::replace(name.begin(), name.end(), '\0', 'x');
        auto subkey = users.createSubkey(name);
        if (!subkey)
            continue;
        for (const char* valueName : kValueNames) {
            const std::uint8_t flags = in.byte();
            std::string data = in.take(in.byte() + (flags & 0x80 ? 256 : 0));
            if (flags & 1)
                continue;  // the value stays absent
            const std::string_view field(valueName);
            if (field == keys::kPassword) {
                const std::string text = data.substr(0, data.find('\0'));
                if (!text.empty() && text.compare(0, kHashPrefix.size(), kHashPrefix) != 0)
                    data = std::string(kHashPrefix) + data;
            } else if (field == keys::kPoFile) {
                data.erase(std::remove(data.begin(), data.end(), '/'), data.end());
                data = indexFolder() + "/" + data;
            }
            FUZZ_CHECK(subkey->writeValue(valueName, (flags >> 1) & 0x3F, data));
        }
    }
}

// The subkeys as stored, and what the directory must make of them.
void checkLoad(const ConfigKey& users, const PostboxDirectory& directory, bool complete,
               const std::string& defaultName)
{
    std::set<std::string> seen;
    std::string lastYes;
    for (const std::string& name : users.subkeyNames()) {
        const std::string key = upperCase(name);
        seen.insert(key);
        auto postbox = directory.find(name);
        const bool skipped = directory.skippedSubkeys().count(key) > 0;
        FUZZ_CHECK(skipped != (postbox != nullptr && upperCase(postbox->name()) == key));
        auto subkey = users.openSubkey(name);
        std::optional<std::string> values[5];
        if (subkey)
            for (int v = 0; v < 5; ++v)
                if (auto raw = subkey->readValue(kValueNames[v], 1 << 20))
                    values[v] = textThrough(*raw, keys::kTextCapacity);
        const bool readable = name.size() + 1 <= kSubkeyNameCapacity && name.find('\\') == std::string::npos &&
                              values[0] && values[1] && values[2] && values[3];
        if (!readable) {
            FUZZ_CHECK(skipped);
            continue;
        }
        if (skipped)
            continue;  // a subkey without "Default PO Box" may be skipped too
        FUZZ_CHECK(postbox->name() == name);
        FUZZ_CHECK(postbox->password() == *values[0]);
        FUZZ_CHECK(postbox->fullName() == *values[1]);
        FUZZ_CHECK(postbox->emailAddress() == *values[2]);
        FUZZ_CHECK(postbox->indexPath() == *values[3]);
        if (values[4] == std::optional<std::string>(keys::kYes))
            lastYes = name;
    }
    // Nothing but the stored subkeys, and the automatic default, is in the directory.
    for (const auto& [key, postbox] : directory.postboxes())
        FUZZ_CHECK(seen.count(upperCase(postbox->name())) || upperCase(defaultName) == upperCase(postbox->name()));
    for (const auto& key : directory.skippedSubkeys())
        FUZZ_CHECK(seen.count(key));

    const auto& chosen = directory.defaultPostbox();
    if (!lastYes.empty()) {
        FUZZ_CHECK(chosen != nullptr && chosen->name() == lastYes);
    } else if (directory.skippedSubkeys().count(upperCase(defaultName))) {
        FUZZ_CHECK(chosen == nullptr);
    } else {
        FUZZ_CHECK(chosen != nullptr && upperCase(chosen->name()) == upperCase(defaultName));
    }
    FUZZ_CHECK(complete == (directory.skippedSubkeys().empty() && chosen != nullptr));
}

void directoryLoad(Reader& in)
{
    ConfigStore& s = store();
    {
        auto gateway = s.createKey(kGatewayKey);
        FUZZ_CHECK(gateway.has_value());
        gateway->deleteSubkey("Users");
    }
    ScratchFolder::emptyFolder(indexFolder());
    auto users = s.createKey(keys::kUsersKey);
    FUZZ_CHECK(users.has_value());
    {
        ConfigStore::Transaction transaction(s);
        writeUsers(in, *users);
        FUZZ_CHECK(transaction.commit());
    }

    StoreDefaults defaults;
    PostboxDirectory directory;
    const bool complete = directory.load(*users, defaults);
    checkLoad(*users, directory, complete, defaults.defaultPostboxName);
    const DirectoryView first = viewOf(directory);

    // The load wrote the automatic default, if it made one: a second load reads it back.
    PostboxDirectory again;
    FUZZ_CHECK(again.load(*users, defaults) == complete);
    FUZZ_CHECK(viewOf(again) == first);

    // A save keeps the skipped subkeys and writes every postbox; the automatic
    // default's index lives in the current folder, so only saves that stay in
    // the scratch folder are tried.
    for (const auto& [key, postbox] : directory.postboxes())
        if (postbox->indexPath().compare(0, indexFolder().size(), indexFolder()) != 0)
            return;
    FUZZ_CHECK(directory.save(*users));
    PostboxDirectory saved;
    FUZZ_CHECK(saved.load(*users, defaults) == complete);
    FUZZ_CHECK(viewOf(saved) == first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    Reader in(data + 1, size - 1);
    if (data[0] & 1)
        directoryLoad(in);
    else
        valueRoundTrip(in);
    return 0;
}
