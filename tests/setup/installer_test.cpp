// The installation engine on real files in a temporary folder, with a
// recording window.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/config_store.h"
#include "platform/store_lock.h"
#include "setup/installer.h"
#include "setup/launchers.h"
#include "setup/setup_messages.h"
#include "setup/unique_fd.h"
#include "store/password.h"
#include "store/store_keys.h"
#include "support/temp_folder.h"
#include "tests/setup/recording_ui.h"
#include "tests/setup/setup_files.h"

// POSIX leaves it to the program to declare environ. It is handed to posix_spawn, so the started
// program gets this one's environment.
extern char** environ;

using namespace postbox;
using namespace postbox::setup;
using postbox::setup::testing::exists;
using postbox::setup::testing::readFile;
using postbox::setup::testing::RecordingUi;
using postbox::setup::testing::writeFile;
using postbox::testing::TempFolder;

namespace {

// A medium in the current (temporary) folder, and where setup installs from it.
class Medium {
public:
    // Only the three source files are made here. The file list, the install folder and the store
    // do not exist until a test or an installation makes them.
    Medium()
        : installFolder(temp.file("Program Files/Wendmoor Postbox")),
          store(temp.file("config/store.sqlite")),
          groupFolder(temp.file("applications/Wendmoor Postbox"))
    {
        writeFile(temp.file("a"), "alpha");
        writeFile(temp.file("b"), "bravo");
        writeFile(temp.file("c"), "charlie");
    }

    // The IMAP ports are left as SetupSettings has them; a test that wants them in the store sets
    // them itself.
    SetupSettings settings(const std::string& postboxName = "fred", const std::string& password = "secret") const
    {
        SetupSettings s;
        s.mailServer = "mail.provider.example";
        s.accountName = "bloggs";
        s.postboxName = postboxName;
        s.password = password;
        s.installFolder = installFolder;
        s.groupName = "Wendmoor Postbox";
        s.groupFolder = groupFolder;
        return s;
    }

    // Writes the list the next installation reads. A test may call it again between two
    // installations to give the second one other entries.
    void list(const std::string& bytes) const { writeFile(temp.file("image.lst"), bytes); }

    // The installation always writes to this medium's store. storeOption is a separate text that
    // goes into the gateway's launcher, so a test can give another path there without moving the
    // store.
    bool install(const SetupSettings& s, RecordingUi& ui, const std::string& storeOption = "",
                 InstallCure* cure = nullptr) const
    {
        return Installer(store, storeOption).run(s, ui, cure);
    }

    std::string installed(const std::string& name) const { return installFolder + "/" + name; }

    std::shared_ptr<ConfigStore> openStore() const { return ConfigStore::open(store); }

    // Must stay the first member: the paths below are made from it in the constructor, and members
    // are built in the order they are declared.
    TempFolder temp;
    std::string installFolder;
    std::string store;
    std::string groupFolder;
};

// The store's texts are compared as raw bytes with their closing zero. text("") is therefore one
// byte long, which tells an empty value from one that is missing.
std::string text(const std::string& s)
{
    return s + '\0';
}

// The refusal has two lines: the usual message about the configuration, then the store's path with
// the way out.
std::string storeInUse(const std::string& store)
{
    return std::string(messages::kNoRegistry) + "\n" + messages::kStoreInUse + store + messages::kStopTheGateway;
}

}  // namespace

// An entry has four fields: a number, the source, the target and the sub-folder, where a backslash
// stands for the install folder itself. Each row runs one list on a new medium and checks the
// result, the progress, the one message and the files.
TEST(Installer, FileListLinesAndTheirFiles)
{
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Row {
        const char* name;
        std::string list;
        bool completes;
        // One percentage for each entry copied, rounded down: of three entries the first gives 33,
        // the second 66 and the last 100.
        std::vector<int> progress;
        Files installed;                 // path below the install folder -> content
        std::vector<std::string> absent;  // paths below the install folder
        const char* message;
    };
    // Only a line that has its end counts, and a CR ends it together with the byte that follows.
    // In "1 a a \\\r1 b b \\\r\n" the CR takes the second "1" with it, so " b b \\" has three
    // fields and is skipped. Skipped lines do not count in the progress either. A missing source
    // stops the copying at that entry, with its target already made but empty.
    const Row rows[] = {
        {"an empty list", "", true, {}, {}, {}, messages::kComplete},
        {"one line without its end", "1 a a \\", true, {}, {}, {"a"}, messages::kComplete},
        {"text after the last line end", "1 a a \\\r\n1 b b \\", true, {100}, {{"a", "alpha"}}, {"b"},
         messages::kComplete},
        {"a CR and whatever byte follows end a line", "1 a a \\\r1 b b \\\r\n", true, {100}, {{"a", "alpha"}},
         {"b"}, messages::kComplete},
        {"a CR as the last byte", "1 a a \\\r", true, {100}, {{"a", "alpha"}}, {}, messages::kComplete},
        {"leading white space", " \t 1 a a \\\r\n", true, {100}, {{"a", "alpha"}}, {}, messages::kComplete},
        {"the install folder and a sub-folder with spaces", "1 a a \\\r\n1 b b My Files \t\r\n", true, {50, 100},
         {{"a", "alpha"}, {"My Files/b", "bravo"}}, {}, messages::kComplete},
        {"a nested sub-folder made by an earlier entry", "1 a a docs\r\n1 b b docs/html\r\n", true, {50, 100},
         {{"docs/a", "alpha"}, {"docs/html/b", "bravo"}}, {}, messages::kComplete},
        {"a nested sub-folder without its parent", "1 a a docs/html\r\n", false, {}, {}, {"docs"},
         messages::kCannotCreateTarget},
        {"three entries", "1 a a \\\r\n1 b b \\\r\n1 c c \\\r\n", true, {33, 66, 100},
         {{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}}, {}, messages::kComplete},
        {"a missing source", "1 a a \\\r\n1 gone g \\\r\n1 c c \\\r\n", false, {33}, {{"a", "alpha"}, {"g", ""}},
         {"c"}, messages::kCannotOpenSource},
        {"lines without four fields are skipped", "\r\n1 a\r\n1 a a\r\n1  a a \\\r\n  \r\n1 b b \\\r\n", true,
         {100}, {{"b", "bravo"}}, {"a"}, messages::kComplete},
        {"an absolute source", "1 SOURCE a \\\r\n", true, {100}, {{"a", "alpha"}}, {}, messages::kComplete},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Medium medium;
        std::string list = row.list;
        // The absolute path is known only once the medium exists, so the row holds the six letters
        // SOURCE in its place.
        if (auto at = list.find("SOURCE"); at != std::string::npos)
            list.replace(at, 6, medium.temp.file("a"));
        medium.list(list);
        RecordingUi ui;
        EXPECT_EQ(medium.install(medium.settings(), ui), row.completes);
        EXPECT_EQ(ui.progress, row.progress);
        // Each run ends in exactly one message, whether it completes or fails.
        EXPECT_EQ(ui.messages, std::vector<std::string>{row.message});
        for (const auto& [path, content] : row.installed) {
            EXPECT_TRUE(exists(medium.installed(path))) << path;
            EXPECT_EQ(readFile(medium.installed(path)), content) << path;
        }
        for (const auto& path : row.absent)
            EXPECT_FALSE(exists(medium.installed(path))) << path;
        // Launchers and configuration come after the files, and only when every file is in.
        EXPECT_EQ(exists(medium.groupFolder + "/" + kGatewayLauncherName), row.completes);
        EXPECT_EQ(exists(medium.groupFolder + "/" + kReadmeLauncherName), row.completes);
        EXPECT_EQ(exists(medium.store), row.completes);
    }
}

TEST(Installer, MissingFileListStopsBeforeAnythingIsMade)
{
    // list() is not called, so the medium has its files but no image.lst.
    Medium medium;
    RecordingUi ui;
    EXPECT_FALSE(medium.install(medium.settings(), ui));
    EXPECT_EQ(ui.messages, std::vector<std::string>{messages::kNoImageList});
    EXPECT_FALSE(exists(medium.installFolder));
    EXPECT_FALSE(exists(medium.store));
}

TEST(Installer, InstallFolderIsMadeLevelByLevelPrivateToItsOwner)
{
    Medium medium;
    // An empty list is enough here, since the install folder is made even when there is nothing to
    // copy into it.
    medium.list("");
    SetupSettings s = medium.settings();
    s.installFolder = medium.temp.file("one/two/three");
    RecordingUi ui;
    ASSERT_TRUE(medium.install(s, ui));
    struct stat st {};
    ASSERT_EQ(::stat(s.installFolder.c_str(), &st), 0);
    // All nine permission bits are compared: full access for the owner and none for group or
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(Installer, SzddSourceIsExpandedAndPlainSourceCopiedByteForByte)
{
    Medium medium;
    // Every byte value, long runs the compressor shortens, and bytes it cannot.
    std::string content;
    for (int i = 0; i < 256; ++i)
        content += static_cast<char>(i);
    // The text repeats after 37 lines, less than 1000 bytes, which is well within the 4096 bytes
    // an SZDD compressor can look back.
    for (int i = 0; i < 2000; ++i)
        content += "Wendmoor Postbox line " + std::to_string(i % 37) + "\r\n";
    // A fixed start value gives the same bytes in each run, and unsigned arithmetic wraps without
    // harm. The top byte is taken because the low bits of such a generator repeat after a few
    // steps. These 100000 bytes hardly shrink, so the compressed file stays far longer than the
    // 30000 bytes it is cut to further down.
    unsigned state = 12345;
    for (int i = 0; i < 100000; ++i) {
        state = state * 1103515245u + 12345u;
        content += static_cast<char>(state >> 24);
    }
    writeFile(medium.temp.file("program"), content);
    ASSERT_EQ(::chmod(medium.temp.file("program").c_str(), 0755), 0);
    // Needs the mscompress program on the machine. It writes its result beside the source, with an
    // underscore at the end of the name.
    ASSERT_EQ(std::system(("mscompress '" + medium.temp.file("program") + "'").c_str()), 0);
    ASSERT_TRUE(exists(medium.temp.file("program_")));
    // Makes sure the file really is compressed; otherwise a plain copy would pass for an
    // expansion.
    ASSERT_NE(readFile(medium.temp.file("program_")), content);
    // The installed program takes its execute permission from its source, which here is the
    // compressed file.
    ASSERT_EQ(::chmod(medium.temp.file("program_").c_str(), 0755), 0);
    // The same content goes in both ways: expanded as "program" and copied as it is as "plain".
    medium.list("1 program_ program \\\r\n1 program plain \\\r\n");

    RecordingUi ui;
    ASSERT_TRUE(medium.install(medium.settings(), ui));
    EXPECT_EQ(readFile(medium.installed("program")), content);
    EXPECT_EQ(readFile(medium.installed("plain")), content);
    // A program stays a program.
    EXPECT_EQ(::access(medium.installed("program").c_str(), X_OK), 0);

    // A compressed file cut short is a failed copy, not a shorter program.
    writeFile(medium.temp.file("cut_"), readFile(medium.temp.file("program_")).substr(0, 30000));
    medium.list("1 cut_ program \\\r\n");
    // A new window, so that the message of the installation that went well is not among those
    // compared.
    RecordingUi cut;
    EXPECT_FALSE(medium.install(medium.settings(), cut));
    EXPECT_EQ(cut.messages, std::vector<std::string>{messages::kCopyFailed});
}

TEST(Installer, ReinstallingOverFilesReplacesThem)
{
    Medium medium;
    medium.list("1 a a \\\r\n");
    // Longer than "alpha", so any of the old content left after the new would show.
    writeFile(medium.installed("a"), "an older and longer file");
    ASSERT_EQ(::chmod(medium.installed("a").c_str(), 0755), 0);
    RecordingUi ui;
    ASSERT_TRUE(medium.install(medium.settings(), ui));
    EXPECT_EQ(readFile(medium.installed("a")), "alpha");
    struct stat st {};
    ASSERT_EQ(::stat(medium.installed("a").c_str(), &st), 0);
    // The old target was executable and its source is not: the permission follows the source and
    // is not kept from the file replaced.
    EXPECT_EQ(st.st_mode & 0111, 0u);
}

TEST(Installer, TargetHeldByAnotherProgramIsACreateFailureAndStaysIntact)
{
    // A running program (the kernel refuses to write its file), and a file another program has locked.
    Medium medium;
    // A copy of a real program is put where the installation will write, so that a process can be
    // running from that very file.
    writeFile(medium.installed("postbox"), readFile("/bin/sleep"));
    ASSERT_EQ(::chmod(medium.installed("postbox").c_str(), 0755), 0);
    const std::string program = medium.installed("postbox");
    // posix_spawn wants pointers to non-const text though it does not change it, and a null
    // pointer ends the list. The 600 seconds keep the program running until the test kills it.
    char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>("600"), nullptr};
    pid_t running = 0;
    ASSERT_EQ(::posix_spawn(&running, program.c_str(), nullptr, nullptr, argv, environ), 0);

    writeFile(medium.installed("locked"), "locked content");
    UniqueFd holder(::open(medium.installed("locked").c_str(), O_RDONLY));
    // A shared lock is enough to hold the file: flock refuses an exclusive lock while another open
    // of the same file has a shared one, even within one process.
    ASSERT_EQ(::flock(holder.get(), LOCK_SH), 0);

    for (const char* name : {"postbox", "locked"}) {
        SCOPED_TRACE(name);
        // The entry before the held one shows how far the installation gets: "a" is copied and
        // reported as 50, half of two entries, before the second target is refused.
        medium.list(std::string("1 a a \\\r\n1 b ") + name + " \\\r\n");
        RecordingUi ui;
        EXPECT_FALSE(medium.install(medium.settings(), ui));
        EXPECT_EQ(ui.messages, std::vector<std::string>{messages::kCannotCreateTarget});
        EXPECT_EQ(ui.progress, std::vector<int>{50});
        EXPECT_EQ(readFile(medium.installed("a")), "alpha");
    }
    // Neither file may be emptied or cut by the attempt, so the whole content is compared.
    EXPECT_EQ(readFile(medium.installed("postbox")), readFile("/bin/sleep"));
    EXPECT_EQ(readFile(medium.installed("locked")), "locked content");
    ::kill(running, SIGKILL);
    ::waitpid(running, nullptr, 0);
}

TEST(Installer, ConfigurationHoldsThePostboxAndTheMailServerAsZeroEndedTexts)
{
    Medium medium;
    medium.list("");
    // Both rounds install into the same medium, so the second also has to replace the password
    // hash of the first with an empty text.
    for (const std::string password : {"secret", ""}) {
        SCOPED_TRACE("password '" + password + "'");
        RecordingUi ui;
        ASSERT_TRUE(medium.install(medium.settings("fred", password), ui));
        auto store = medium.openStore();
        ASSERT_TRUE(store);
        auto post = store->openKey(keys::kPostKey);
        ASSERT_TRUE(post);
        // The account name is the value kept under kHostName; the provider's server has its own
        // value, kMailServer.
        EXPECT_EQ(post->readValue(keys::kHostName, 260), text("bloggs"));
        EXPECT_EQ(post->readValue(keys::kMailServer, 260), text("mail.provider.example"));
        // These two are not written by the installation; the gateway adds them when it runs.
        EXPECT_FALSE(post->readValue(keys::kNextMailFile, 260));
        EXPECT_FALSE(post->readValue(keys::kMailboxPath, 260));
        auto users = store->openKey(keys::kUsersKey);
        ASSERT_TRUE(users);
        EXPECT_EQ(users->subkeyNames(), std::vector<std::string>{"fred"});
        auto fred = users->openSubkey("fred");
        ASSERT_TRUE(fred);
        EXPECT_EQ(fred->readValue(keys::kDefaultPoBox, 260), text("yes"));
        // The postbox file lies in the install folder and is named after the postbox, here
        // fred.box.
        EXPECT_EQ(fred->readValue(keys::kPoFile, 260), text(medium.installFolder + "/fred.box"));
        // The name and the address are not asked for in the settings, yet both values are there as
        // empty texts, a single zero byte each.
        EXPECT_EQ(fred->readValue(keys::kFullName, 260), text(""));
        EXPECT_EQ(fred->readValue(keys::kEmailAddress, 260), text(""));
        auto stored = fred->readText(keys::kPassword, 260);
        ASSERT_TRUE(stored);
        // An empty password is kept as an empty text and not as a hash of nothing. Any other is
        // stored only as a hash, which is checked with verifyPassword, since the stored text does
        // not equal the password.
        if (password.empty()) {
            EXPECT_EQ(fred->readValue(keys::kPassword, 260), text(""));
        } else {
            EXPECT_TRUE(isPasswordHash(*stored));
            EXPECT_TRUE(verifyPassword(*stored, "secret"));
            // Differs from the right password only in its first letter, so upper and lower case
            // count.
            EXPECT_FALSE(verifyPassword(*stored, "Secret"));
        }
    }
}

TEST(Installer, ReinstallingReplacesTheConfiguration)
{
    Medium medium;
    medium.list("");
    RecordingUi ui;
    auto first = medium.settings("fred");
    // Given only to the first installation. The zero checks that a port of 0 is written as a
    // number like any other, and not left out.
    first.imapPort = 1143;
    first.imapsPort = 0;
    ASSERT_TRUE(medium.install(first, ui));
    {
        // The IMAP ports answered are numbers, as the gateway reads them.
        auto store = medium.openStore();
        EXPECT_EQ(store->openKey(keys::kPostKey)->readNumber(keys::kImapPort), 1143u);
        EXPECT_EQ(store->openKey(keys::kPostKey)->readNumber(keys::kImapsPort), 0u);
    }
    {
        // What the gateway adds at its first start and later.
        auto store = medium.openStore();
        store->openKey(keys::kPostKey)->writeNumber(keys::kNextMailFile, 7);
        store->openKey(keys::kPostKey)->writeText(keys::kMailboxPath, medium.installFolder);
        // A second postbox that the next installation knows nothing about. It has to go together
        // with fred.
        store->createKey(std::string(keys::kUsersKey) + "\\bob")->writeText(keys::kDefaultPoBox, "no");
    }
    // These settings name no IMAP ports, so the values from the first installation must disappear
    // and not live on under the new postbox.
    ASSERT_TRUE(medium.install(medium.settings("mary"), ui));
    auto store = medium.openStore();
    EXPECT_EQ(store->openKey(keys::kUsersKey)->subkeyNames(), std::vector<std::string>{"mary"});
    auto post = store->openKey(keys::kPostKey);
    EXPECT_FALSE(post->readValue(keys::kNextMailFile, 260));
    EXPECT_FALSE(post->readValue(keys::kMailboxPath, 260));
    EXPECT_FALSE(post->readValue(keys::kImapPort, 260));
    EXPECT_FALSE(post->readValue(keys::kImapsPort, 260));
    // Shows that the key was written anew, and that the missing values above are not due to an
    // empty key.
    EXPECT_TRUE(post->readValue(keys::kHostName, 260));
}

namespace {

// Returns nothing because ASSERT_EQ leaves the function with a plain return. The connection is
// closed before going on, so it is not in the way of the installation that follows.
void execSql(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
}

}  // namespace

// The trigger lets the second installation write its values until it comes to "Email Address", and
// then aborts. Everything written up to there must be undone, so the store still shows the first
// installation.
TEST(Installer, ConfigurationIsWrittenWholeOrNotAtAll)
{
    Medium medium;
    medium.list("");
    RecordingUi first;
    // This installation also makes the vals table, which must exist before a trigger can be put on
    // it.
    ASSERT_TRUE(medium.install(medium.settings("fred"), first));
    // The store refuses the last value of the next installation.
    execSql(medium.store, "CREATE TRIGGER refuse BEFORE INSERT ON vals WHEN NEW.name = 'Email Address' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    // Postbox and account both differ from the first installation, so a part of the new
    // configuration left behind would show in either key.
    SetupSettings s = medium.settings("mary");
    s.accountName = "other";
    RecordingUi ui;
    EXPECT_FALSE(medium.install(s, ui));
    EXPECT_EQ(ui.messages, std::vector<std::string>{messages::kNoRegistry});
    auto store = medium.openStore();
    EXPECT_EQ(store->openKey(keys::kUsersKey)->subkeyNames(), std::vector<std::string>{"fred"});
    EXPECT_EQ(store->openKey(keys::kPostKey)->readValue(keys::kHostName, 260), text("bloggs"));
    EXPECT_TRUE(store->openKey(std::string(keys::kUsersKey) + "\\fred")->readValue(keys::kEmailAddress, 260));
}

TEST(Installer, GatewayRunningOnTheStoreKeepsItsConfiguration)
{
    Medium medium;
    medium.list("");
    RecordingUi first;
    ASSERT_TRUE(medium.install(medium.settings("fred"), first));
    StoreLock::Failure failure = StoreLock::Failure::None;
    // The lock lasts as long as this variable, to the end of the test, so it is held during the
    // whole second installation.
    const auto gateway = StoreLock::acquire(medium.store, false, failure);  // as a running gateway holds it
    ASSERT_TRUE(gateway);
    RecordingUi ui;
    EXPECT_FALSE(medium.install(medium.settings("mary"), ui));
    EXPECT_EQ(ui.messages, std::vector<std::string>{storeInUse(medium.store)});
    // Opening the store does not take the lock, so it can be read while the gateway still holds
    // it.
    EXPECT_EQ(medium.openStore()->openKey(keys::kUsersKey)->subkeyNames(), std::vector<std::string>{"fred"});
}

TEST(Installer, StoreInUseStopsBeforeAnyFileIsCopied)
{
    Medium medium;
    medium.list("1 a a \\\r\n");
    RecordingUi first;
    ASSERT_TRUE(medium.install(medium.settings("fred"), first));
    const std::string launcher = medium.groupFolder + "/" + kGatewayLauncherName;
    const std::string launcherBefore = readFile(launcher);
    // The source changes after the first installation, so a file copied in spite of the lock would
    // be noticed.
    writeFile(medium.temp.file("a"), "a newer alpha");
    StoreLock::Failure failure = StoreLock::Failure::None;
    const auto gateway = StoreLock::acquire(medium.store, false, failure);  // as a gateway run elsewhere holds it
    ASSERT_TRUE(gateway);
    RecordingUi ui;
    // The store option differs too, so a launcher written again would no longer have the same
    // text. The refusal names the store being installed to, not the path in the option.
    EXPECT_FALSE(medium.install(medium.settings("mary"), ui, "/another/store.sqlite"));
    EXPECT_EQ(ui.messages, std::vector<std::string>{storeInUse(medium.store)});
    EXPECT_EQ(ui.progress, std::vector<int>{});
    // Files, launchers and configuration all stay as the first installation left them.
    EXPECT_EQ(readFile(medium.installed("a")), "alpha");
    EXPECT_EQ(readFile(launcher), launcherBefore);
    EXPECT_EQ(medium.openStore()->openKey(keys::kUsersKey)->subkeyNames(), std::vector<std::string>{"fred"});
}

// Source and target can be the same file in three ways: the same folder, a link to it, or a hard
// link to a single file. Writing the target would then empty the source before it is read, so
// comparing the paths as text is not enough.
TEST(Installer, WritingOverTheMediumIsRefusedBeforeAnythingIsWritten)
{
    struct Row {
        const char* name;
        bool intoTheMedium;     // the install folder is the medium's own folder
        const char* hardLinked;  // a target already linked to its own source
        const char* symlinked;   // the install folder is a link to the medium's folder
    };
    const Row rows[] = {
        {"the medium's folder", true, nullptr, nullptr},
        {"a link to the medium's folder", false, nullptr, "linked medium"},
        {"a target that is its source", false, "c", nullptr},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Medium medium;
        // In the hard link row only "c", the last entry, is its own source. All entries must
        // therefore be looked at before the first is copied.
        medium.list("1 a a \\\r\n1 b b \\\r\n1 c c \\\r\n");
        SetupSettings s = medium.settings();
        if (row.intoTheMedium)
            s.installFolder = medium.temp.path();
        if (row.symlinked) {
            s.installFolder = medium.temp.file(row.symlinked);
            ASSERT_EQ(::symlink(medium.temp.path().c_str(), s.installFolder.c_str()), 0);
        }
        if (row.hardLinked) {
            // Written only to have the install folder there, as a hard link needs an existing
            // folder to go into.
            writeFile(medium.installed("placeholder"), "");
            ASSERT_EQ(::link(medium.temp.file(row.hardLinked).c_str(), medium.installed(row.hardLinked).c_str()), 0);
        }
        RecordingUi ui;
        EXPECT_FALSE(medium.install(s, ui));
        EXPECT_EQ(ui.messages, std::vector<std::string>{std::string(messages::kCannotCreateTarget) + "\n" +
                                                        messages::kMediumFolder});
        EXPECT_EQ(ui.progress, std::vector<int>{});
        for (const auto& [name, content] : {std::pair{"a", "alpha"}, {"b", "bravo"}, {"c", "charlie"}})
            EXPECT_EQ(readFile(medium.temp.file(name)), content) << name;
        if (row.hardLinked) {
            // "a" comes first in the list and has nothing wrong with it, so its absence shows that
            // the refusal came before any copying.
            EXPECT_FALSE(exists(medium.installed("a")));
        }
        EXPECT_FALSE(exists(medium.groupFolder));
        EXPECT_FALSE(exists(medium.store));
    }
}

TEST(Installer, LaunchersStartTheGatewayInTheInstallFolderAndOpenTheReadme)
{
    Medium medium;
    medium.list("");
    // The second option holds a blank, so it also shows that the store's path is quoted in the
    // launcher.
    for (const std::string storeOption : {"", "/srv/post box/store.sqlite"}) {
        SCOPED_TRACE("store option '" + storeOption + "'");
        RecordingUi ui;
        ASSERT_TRUE(medium.install(medium.settings(), ui, storeOption));
        const std::string gateway = medium.groupFolder + "/" + kGatewayLauncherName;
        const std::string readme = medium.groupFolder + "/" + kReadmeLauncherName;
        const std::string launcher = readFile(gateway);
        std::string exec = "Exec=\"" + medium.installFolder + "/postbox\"";
        // Without a store option the launcher passes no --store at all, not an empty one.
        if (!storeOption.empty())
            exec += " --store \"" + storeOption + "\"";
        // The line end is part of what is searched for, so nothing may follow the expected
        // command. This is what catches a stray option in the first round.
        EXPECT_NE(launcher.find(exec + "\n"), std::string::npos) << launcher;
        // Path is a plain text and not a command line, so the blanks in the folder's name stand
        // there without quotes.
        EXPECT_NE(launcher.find("\nPath=" + medium.installFolder + "\n"), std::string::npos) << launcher;
        EXPECT_NE(launcher.find("\nComment=Shortcut to Wendmoor Postbox\n"), std::string::npos);
        EXPECT_NE(launcher.find("\nIcon=" + medium.installFolder + "/postbox.png\n"), std::string::npos);
        EXPECT_NE(readFile(readme).find("\nExec=xdg-open \"" + medium.installFolder + "/Readme.html\"\n"),
                  std::string::npos);
        EXPECT_NE(readFile(readme).find("\nComment=Shortcut to Readme\n"), std::string::npos);
        // Needs desktop-file-validate on the machine. The single quotes keep the shell from
        // splitting the paths at their blanks.
        EXPECT_EQ(std::system(("desktop-file-validate '" + gateway + "' '" + readme + "'").c_str()), 0);
    }
}

TEST(Installer, LauncherTextsFollowTheDesktopEntryEscapes)
{
    // These are the escapes of a quoted argument alone: a backslash goes before the dollar sign,
    // the backquote, the double quote and the backslash itself. A percent sign is doubled, since a
    // single one would start a field code such as %f.
    const std::pair<std::string, std::string> arguments[] = {
        {"/opt/a b/postbox", "\"/opt/a b/postbox\""},
        {"/x$y`z\"w", "\"/x\\$y\\`z\\\"w\""},
        {"/a\\b", "\"/a\\\\b\""},
        {"/100%", "\"/100%%\""},
    };
    for (const auto& [argument, quoted] : arguments)
        EXPECT_EQ(desktopExecArgument(argument), quoted) << argument;
    // A backslash in a quoted argument is written as four in the file.
    EXPECT_NE(gatewayLauncherText("/a\\b", "").find("Exec=\"/a\\\\\\\\b/postbox\"\n"), std::string::npos);
    // A text value has its own escapes. A leading blank becomes \s, as readers would drop it, and
    // a line feed becomes \n, as it would end the entry.
    EXPECT_NE(gatewayLauncherText(" lead\nline", "").find("Path=\\slead\\nline\n"), std::string::npos);
}

TEST(Installer, WithoutAProgramsFolderNoLaunchersAreMade)
{
    Medium medium;
    medium.list("1 a a \\\r\n");
    SetupSettings s = medium.settings();
    // An empty group folder is what resolveGroupFolder gives when there is no Programs folder. The
    // installation leaves the launchers out and still counts as complete.
    s.groupFolder.clear();
    RecordingUi ui;
    EXPECT_TRUE(medium.install(s, ui));
    EXPECT_EQ(ui.messages, std::vector<std::string>{messages::kComplete});
    EXPECT_FALSE(exists(medium.temp.file("applications")));
    EXPECT_TRUE(exists(medium.store));
}

// Each row brings about one refusal and expects two things: the step where the user can put it
// right, given back through the pointer, and a message whose second line says what is wrong.
TEST(Installer, RefusalsTheUserCanPutRightSayWhereTheCureIs)
{
    struct Row {
        const char* name;
        InstallCure cure;
    };
    for (const Row& row : {Row{"store in use", InstallCure::Finish}, Row{"the medium's folder", InstallCure::InstallFolder},
                           Row{"a folder that cannot be made", InstallCure::InstallFolder}}) {
        SCOPED_TRACE(row.name);
        Medium medium;
        medium.list("1 a a \\\r\n");
        SetupSettings s = medium.settings();
        // Declared outside the branch so that the lock is still held when the installation runs.
        std::optional<StoreLock> gateway;
        std::string second;
        if (row.cure == InstallCure::Finish) {
            writeFile(medium.store, "");
            StoreLock::Failure failure = StoreLock::Failure::None;
            gateway.emplace(*StoreLock::acquire(medium.store, false, failure));
        } else if (std::string(row.name) == "the medium's folder") {
            s.installFolder = medium.temp.path();
        } else {
            // The folder's page passed it; then what was to hold it became a file.
            writeFile(medium.temp.file("Program Files"), "");
        }
        RecordingUi ui;
        // Starts as None, so the value compared afterwards must have come from the installation.
        InstallCure cure = InstallCure::None;
        EXPECT_FALSE(medium.install(s, ui, "", &cure));
        EXPECT_EQ(cure, row.cure);
        // An assertion, since the first message is read right after and there must be one.
        ASSERT_EQ(ui.messages.size(), 1u);
        const std::string& message = ui.messages[0];
        // The usual message, then one line with the cause and the cure.
        const std::string first = row.cure == InstallCure::Finish ? messages::kNoRegistry : messages::kCannotCreateTarget;
        // The first line has to match whole, its line end included; the next check allows no
        // further line end, so there are exactly two lines.
        EXPECT_EQ(message.substr(0, first.size() + 1), first + "\n");
        EXPECT_EQ(message.find('\n', first.size() + 1), std::string::npos) << message;
        if (std::string(row.name) == "a folder that cannot be made") {
            // The text has the same form as the answer of installFolderProblem: the chosen folder,
            // then in brackets the level above it that is not a folder.
            EXPECT_EQ(message.substr(first.size() + 1), std::string(messages::kFolderCannotTake) + medium.installFolder +
                                                            " (" + medium.temp.file("Program Files") +
                                                            " is not a folder). " + messages::kChooseAnotherFolder);
        }
        // Whatever the cause, the refusal comes before the first file, so there is nothing to undo
        // when the user tries again.
        EXPECT_EQ(ui.progress, std::vector<int>{});
        EXPECT_FALSE(exists(medium.installed("a")));
        EXPECT_FALSE(exists(medium.groupFolder));
    }
}
