/*
 * Exercises a registry-like store of keys and typed values against a real SQLite file. Each test
 * starts with a fresh store in its own temporary folder and one key already created, then works
 * through that key or opens others from the store. Results are checked through the store's own
 * reads. Where those can't show a value's type number or rows left behind, the tests query the
 * vals table over the store's own connection.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>

#include "platform/config_store.h"
#include "support/temp_folder.h"

using namespace postbox;
using postbox::testing::TempFolder;

namespace {

class ConfigStoreTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        store = ConfigStore::open(folder.file("store.sqlite"));
        // A fatal failure here makes GoogleTest skip the test body, so the tests can dereference
        // store and key without checking them again.
        ASSERT_TRUE(store);
        auto created = store->createKey("Software\\Test\\Post");
        ASSERT_TRUE(created);
        key.emplace(*created);
    }

    // The type number the store keeps for a value, or -1 when there is none.
    int storedType(const std::string& valueName) const
    {
        sqlite3_stmt* stmt = nullptr;
        // Filters on the value name alone, not on its key, so a test must use a name that occurs
        // under one key only.
        sqlite3_prepare_v2(store->db(), "SELECT type FROM vals WHERE name = ?1", -1, &stmt, nullptr);
        sqlite3_bind_text(stmt, 1, valueName.c_str(), -1, SQLITE_TRANSIENT);
        // The column is read before the finalize below, which ends the statement and its row.
        int type = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int(stmt, 0) : -1;
        sqlite3_finalize(stmt);
        return type;
    }

    // Members are destroyed in reverse order, so key and store are gone before the folder is
    // removed. Declared later, the folder would be deleted under an open database.
    TempFolder folder;
    std::shared_ptr<ConfigStore> store;
    std::optional<ConfigKey> key;
};

}  // namespace

TEST_F(ConfigStoreTest, StoreFileIsPrivateAndKeepsWhatWasWritten)
{
    ASSERT_TRUE(key->writeText("Mail Server", "mail.example"));
    ASSERT_TRUE(key->writeNumber("Next Mail File", 0x1A));
    // Both handles are dropped so that the values read below come from a new opening of the file
    // and not from the fixture's store object.
    store.reset();
    key.reset();

    struct stat st {};
    ASSERT_EQ(::stat(folder.file("store.sqlite").c_str(), &st), 0);
    // The mask strips the file type bits from st_mode. 0600 leaves read and write to the owner and
    // nothing to group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto reopened = ConfigStore::open(folder.file("store.sqlite"));
    ASSERT_TRUE(reopened);
    auto post = reopened->openKey("Software\\Test\\Post");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->readText("Mail Server", 260), "mail.example");
    EXPECT_EQ(post->readNumber("Next Mail File"), 0x1Au);
}

TEST_F(ConfigStoreTest, KeyNamesCompareWithoutCaseAndKeepTheirCase)
{
    EXPECT_TRUE(store->openKey("SOFTWARE\\test\\pOST"));
    // One letter more than an existing key is a different key: a matching prefix is not enough.
    EXPECT_FALSE(store->openKey("Software\\Test\\Posts"));

    // Creating an existing key in another case opens it and keeps the first spelling.
    auto users = store->createKey("software\\TEST\\Users");
    ASSERT_TRUE(users);
    auto root = store->openKey("Software");
    ASSERT_TRUE(root);
    // One entry shows that the TEST in the path above was resolved to the existing Test and made
    // no sibling.
    EXPECT_EQ(root->subkeyNames(), std::vector<std::string>{"Test"});

    ASSERT_TRUE(users->createSubkey("Bob"));
    auto bob = users->openSubkey("BOB");
    ASSERT_TRUE(bob);
    EXPECT_EQ(users->subkeyName(0).name, "Bob");
    // Creating a subkey that exists succeeds, so a true result doesn't tell the caller that the
    // key is new.
    EXPECT_TRUE(users->createSubkey("bOB"));
    EXPECT_EQ(users->subkeyNames(), std::vector<std::string>{"Bob"});
}

TEST_F(ConfigStoreTest, ValueNamesCompareWithoutCaseAndOneValueIsKeptPerName)
{
    ASSERT_TRUE(key->writeText("Host Name", "first"));
    ASSERT_TRUE(key->writeText("HOST NAME", "second"));
    EXPECT_EQ(key->readText("host name", 260), "second");

    // A value written again in another type takes the new type.
    ASSERT_TRUE(key->writeNumber("host name", 7));
    // 4 is kValueNumber. A type left over from the text written before would read 1.
    EXPECT_EQ(storedType("Host Name"), 4);
    EXPECT_EQ(key->readNumber("Host Name"), 7u);
}

TEST_F(ConfigStoreTest, TextAndNumberKeepTheRegistryTypesAndLayout)
{
    ASSERT_TRUE(key->writeText("Text", "abc"));
    ASSERT_TRUE(key->writeNumber("Number", 0x12345678));
    EXPECT_EQ(storedType("Text"), static_cast<int>(kValueText));
    EXPECT_EQ(storedType("Number"), static_cast<int>(kValueNumber));
    // The type numbers are those of the Windows registry, REG_SZ and REG_DWORD. They are written
    // into the file, so renumbering the constants would make values in existing stores read as
    // another type.
    EXPECT_EQ(kValueText, 1u);
    EXPECT_EQ(kValueNumber, 4u);

    // The gateway writes texts without a terminating zero; numbers are 4 bytes little-endian.
    EXPECT_EQ(key->readValue("Text", 260), "abc");
    // The lowest byte comes first: 0x12345678 is kept as 78 56 34 12. The limit of 4 is exactly
    // the size of the data, which still fits.
    EXPECT_EQ(key->readValue("Number", 4), std::string("\x78\x56\x34\x12", 4));
    EXPECT_EQ(key->readNumber("Number"), 0x12345678u);
}

TEST_F(ConfigStoreTest, TextReadsUpToItsFirstZeroByte)
{
    // The length is passed because a string built from the literal alone would end at its first
    // zero. Here it is 12 characters plus the zero, 13 bytes.
    ASSERT_TRUE(key->writeValue("With zero", kValueText, std::string("mail.example\0", 13)));
    ASSERT_TRUE(key->writeValue("Inner zero", kValueText, std::string("abc\0def", 7)));
    ASSERT_TRUE(key->writeValue("Empty", kValueText, std::string("\0", 1)));
    EXPECT_EQ(key->readText("With zero", 260), "mail.example");
    EXPECT_EQ(key->readText("Inner zero", 260), "abc");
    // A text that is present but empty reads as an empty string, which callers can tell from the
    // missing value that yields nothing.
    EXPECT_EQ(key->readText("Empty", 260), "");
}

TEST_F(ConfigStoreTest, ReadFailsWhenAbsentOrWhenTheDataDoNotFit)
{
    EXPECT_FALSE(key->readValue("Missing", 260));
    EXPECT_FALSE(key->readText("Missing", 260));
    EXPECT_FALSE(key->readNumber("Missing"));

    // writeValue takes five bytes under the number type without complaint, so the length is
    // checked on reading. A limit of 4 yields no value, not the first four bytes, and 5 yields
    // them all.
    ASSERT_TRUE(key->writeValue("Five", kValueNumber, "12345"));
    EXPECT_FALSE(key->readValue("Five", 4));
    EXPECT_FALSE(key->readNumber("Five"));
    EXPECT_EQ(key->readValue("Five", 5), "12345");

    ASSERT_TRUE(key->writeValue("Short", kValueNumber, "12"));
    // Two bytes are not padded out to a number; the read fails.
    EXPECT_FALSE(key->readNumber("Short"));
}

TEST_F(ConfigStoreTest, TextOf259CharactersFitsA260ByteBufferAnd260DoNot)
{
    const std::string t259(259, 'x'), t260(260, 'y');
    ASSERT_TRUE(key->writeText("259", t259));
    ASSERT_TRUE(key->writeText("260", t260));
    ASSERT_TRUE(key->writeValue("259 with zero", kValueText, t259 + '\0'));
    ASSERT_TRUE(key->writeValue("260 with zero", kValueText, t260 + '\0'));

    // The buffer size counts a terminating zero whether or not one is stored. 259 characters need
    // 259 + 1 = 260 bytes and fit; 260 characters need 261 and don't.
    EXPECT_EQ(key->readText("259", 260), t259);
    // A stored zero is not counted twice: these 260 bytes already include it.
    EXPECT_EQ(key->readText("259 with zero", 260), t259);
    EXPECT_FALSE(key->readText("260", 260));
    EXPECT_FALSE(key->readText("260 with zero", 260));
}

TEST_F(ConfigStoreTest, SubkeysEnumerateByIndexInNameOrder)
{
    auto users = store->createKey("Software\\Test\\Users");
    ASSERT_TRUE(users);
    // Created out of order and in mixed case on purpose. Plain byte order would put Bob and Dave
    // before alice, so the expected list holds only if case is ignored in sorting.
    for (const char* name : {"carol", "Bob", "alice", "Dave"})
        ASSERT_TRUE(users->createSubkey(name));

    std::vector<std::string> byIndex;
    for (std::size_t i = 0;; ++i) {
        auto sub = users->subkeyName(i);
        if (sub.status == SubkeyName::Status::NoMore)
            break;
        // Anything but Found or NoMore, such as TooLong, stops the test here and would not be
        // taken for the end of the list.
        ASSERT_EQ(sub.status, SubkeyName::Status::Found);
        byIndex.push_back(sub.name);
    }
    const std::vector<std::string> expected{"alice", "Bob", "carol", "Dave"};
    EXPECT_EQ(byIndex, expected);
    EXPECT_EQ(users->subkeyNames(), expected);
    EXPECT_EQ(users->subkeyName(99).status, SubkeyName::Status::NoMore);
}

TEST_F(ConfigStoreTest, SubkeyNameOver127BytesIsReportedTooLong)
{
    auto users = store->createKey("Software\\Test\\Users");
    ASSERT_TRUE(users);
    // The letters fix the order: the 127-byte name sorts first and gets index 0, the 128-byte one
    // index 1.
    const std::string fits(127, 'a'), tooLong(128, 'b');
    ASSERT_TRUE(users->createSubkey(fits));
    ASSERT_TRUE(users->createSubkey(tooLong));

    auto first = users->subkeyName(0);
    EXPECT_EQ(first.status, SubkeyName::Status::Found);
    EXPECT_EQ(first.name, fits);
    // A name that is too long keeps its index and doesn't end the enumeration. A loop that stopped
    // at the first status other than Found would miss the keys after it.
    EXPECT_EQ(users->subkeyName(1).status, SubkeyName::Status::TooLong);
    EXPECT_EQ(users->subkeyName(2).status, SubkeyName::Status::NoMore);
    // The full list still names it, so that it can be kept.
    EXPECT_EQ(users->subkeyNames().size(), 2u);
}

TEST_F(ConfigStoreTest, DeletingASubkeyTakesEverythingBelowIt)
{
    auto users = store->createKey("Software\\Test\\Users");
    ASSERT_TRUE(users);
    // A path creates the keys on the way, so this makes Bob as well as Inner. The value then sits
    // two levels below the key that is deleted from.
    auto deep = users->createSubkey("Bob\\Inner");
    ASSERT_TRUE(deep);
    ASSERT_TRUE(deep->writeText("Value", "v"));
    ASSERT_TRUE(users->createSubkey("Carol"));

    EXPECT_TRUE(users->deleteSubkey("BOB"));
    EXPECT_FALSE(users->openSubkey("Bob"));
    // Deleting a subkey that is no longer there reports false.
    EXPECT_FALSE(users->deleteSubkey("Bob"));
    EXPECT_EQ(users->subkeyNames(), std::vector<std::string>{"Carol"});

    // Nothing of the deleted tree is left behind.
    sqlite3_stmt* stmt = nullptr;
    // Rows orphaned by the delete can't be reached through any key, so the table is counted
    // directly. Only the deleted tree used the name Value, so the count must be 0.
    sqlite3_prepare_v2(store->db(), "SELECT count(*) FROM vals WHERE name = 'Value'", -1, &stmt, nullptr);
    ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
    EXPECT_EQ(sqlite3_column_int(stmt, 0), 0);
    sqlite3_finalize(stmt);
}

TEST_F(ConfigStoreTest, TransactionCommitsAllWritesOrRollsThemAllBack)
{
    ASSERT_TRUE(key->writeText("Kept", "before"));
    {
        // The block ends the transaction before the reads below, since the rollback happens when
        // the object is destroyed.
        ConfigStore::Transaction t(*store);
        ASSERT_TRUE(t.active());
        ASSERT_TRUE(key->writeText("Kept", "changed"));
        ASSERT_TRUE(key->writeText("New", "value"));
        // Keys created inside a transaction are undone just as values are.
        ASSERT_TRUE(store->createKey("Software\\Test\\Other"));
        // Dropped without commit: every write goes.
    }
    EXPECT_EQ(key->readText("Kept", 260), "before");
    EXPECT_FALSE(key->readText("New", 260));
    EXPECT_FALSE(store->openKey("Software\\Test\\Other"));

    {
        ConfigStore::Transaction t(*store);
        ASSERT_TRUE(key->writeText("Kept", "changed"));
        {
            // A nested transaction joins the outer one: its commit alone settles nothing.
            ConfigStore::Transaction inner(*store);
            ASSERT_TRUE(inner.active());
            ASSERT_TRUE(key->writeText("Inner", "value"));
            EXPECT_TRUE(inner.commit());
        }
        EXPECT_TRUE(t.commit());
        // A transaction commits once; a second call returns false.
        EXPECT_FALSE(t.commit());
    }
    EXPECT_EQ(key->readText("Kept", 260), "changed");
    EXPECT_EQ(key->readText("Inner", 260), "value");

    {
        ConfigStore::Transaction t(*store);
        {
            ConfigStore::Transaction inner(*store);
            ASSERT_TRUE(key->writeText("Inner", "rolled back"));
            EXPECT_TRUE(inner.commit());
        }
        // The outer one ends without commit.
    }
    // The inner commit returned true, yet its write went with the outer rollback. What remains is
    // the text from the block before, so code inside a nested transaction can't take its own
    // commit as final.
    EXPECT_EQ(key->readText("Inner", 260), "value");
}
