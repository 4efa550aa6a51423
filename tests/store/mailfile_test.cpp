#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "store/mailfile.h"
#include "store_test_support.h"

using namespace postbox;
using namespace postbox::testing;

TEST(MailFile, NamesAreUpperCaseHexadecimalWithoutLeadingZeros)
{
    const std::pair<std::uint32_t, const char*> rows[] = {
        {0, "0.pof"}, {1, "1.pof"}, {9, "9.pof"}, {10, "A.pof"}, {26, "1A.pof"}, {0xFFFFFFFF, "FFFFFFFF.pof"},
    };
    for (const auto& [counter, name] : rows)
        EXPECT_EQ(mailFileName(counter), name);
}

TEST(MailFile, CreateSkipsEveryTakenName)
{
    struct Row {
        const char* what;
        std::uint32_t counter;
        std::vector<std::string> taken;
        std::string created;
        std::uint32_t counterAfter;
    };
    const Row rows[] = {
        {"free at once", 1, {}, "1.pof", 2},
        {"after 9 comes A", 9, {"9.pof"}, "A.pof", 0xB},
        {"a run of taken names", 1, {"1.pof", "2.pof", "3.pof"}, "4.pof", 5},
        {"the counter wraps", 0xFFFFFFFF, {"FFFFFFFF.pof"}, "0.pof", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        TempFolder folder;
        for (const auto& name : row.taken)
            writeBytes(folder.file(name), "taken " + name);

        std::uint32_t counter = row.counter;
        std::optional<File> file;
        const std::string path = createMailFile(folder.path(), counter, file);
        EXPECT_EQ(path, folder.file(row.created));
        EXPECT_EQ(counter, row.counterAfter);

        ASSERT_TRUE(file && file->isOpen());
        EXPECT_EQ(file->path(), path);
        EXPECT_EQ(file->length(), 0u);
        file->write("data");
        file->close();
        EXPECT_EQ(readBytes(path), "data");
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        for (const auto& name : row.taken)
            EXPECT_EQ(readBytes(folder.file(name)), "taken " + name);
    }
}

TEST(MailFile, NamesTakenByOtherThingsAreSkippedNotOverwritten)
{
    TempFolder folder;
    ASSERT_EQ(::mkdir(folder.file("1.pof").c_str(), 0700), 0);            // a folder
    ASSERT_EQ(::symlink("nowhere", folder.file("2.pof").c_str()), 0);      // a link to nothing
    writeBytes(folder.file("3.pof"), "held");
    HeldFile held(folder.file("3.pof"));                                   // another opener

    std::uint32_t counter = 1;
    std::optional<File> file;
    EXPECT_EQ(createMailFile(folder.path(), counter, file), folder.file("4.pof"));
    EXPECT_EQ(counter, 5u);
    EXPECT_FALSE(exists(folder.file("nowhere")));
    EXPECT_EQ(readBytes(folder.file("3.pof")), "held");
}

TEST(MailFile, NoUsableMailboxFolderGivesTheEmptyText)
{
    TempFolder folder;
    writeBytes(folder.file("plain"), "not a folder");
    for (const auto& mailbox : {folder.file("missing"), folder.file("plain"), folder.file("missing/deeper")}) {
        SCOPED_TRACE(mailbox);
        std::uint32_t counter = 7;
        std::optional<File> file;
        EXPECT_EQ(createMailFile(mailbox, counter, file), "");
        EXPECT_FALSE(file && file->isOpen());
    }
    EXPECT_EQ(folder.names(), (std::set<std::string>{"plain"}));
}

namespace {

// A folder that exists and takes files, but in which every path is longer than
// the system allows.
std::string tooDeepFolder(const TempFolder& folder)
{
    std::string deep = folder.path();
    while (deep.size() + 256 < 4090)
        deep += "/" + std::string(255, 'd');
    deep += "/" + std::string(4090 - deep.size() - 1, 'e');
    std::filesystem::create_directories(deep);
    return deep;
}

// No descriptor can be opened while it lives.
class NoFreeDescriptors {
public:
    NoFreeDescriptors()
    {
        ::getrlimit(RLIMIT_NOFILE, &previous_);
        const int next = ::dup(0);
        ::close(next);
        rlimit lowered = previous_;
        lowered.rlim_cur = static_cast<rlim_t>(next);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~NoFreeDescriptors() { ::setrlimit(RLIMIT_NOFILE, &previous_); }
    NoFreeDescriptors(const NoFreeDescriptors&) = delete;
    NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

private:
    rlimit previous_{};
};

}  // namespace

// A failure that is not "name taken" holds for every name: the probe stops at
// the first one, and the counter still names the number that failed, so that
// no mail numbers are burnt by refused messages.
TEST(MailFile, ProbingStopsAtTheFirstFailureThatIsNotANameTaken)
{
    {
        SCOPED_TRACE("paths too long");
        TempFolder folder;
        const std::string deep = tooDeepFolder(folder);
        ASSERT_TRUE(canCreateIn(deep));
        std::uint32_t counter = 1;
        std::optional<File> file;
        EXPECT_EQ(createMailFile(deep, counter, file), "");
        EXPECT_EQ(counter, 1u);
    }
    {
        SCOPED_TRACE("no free descriptors");
        TempFolder folder;
        writeBytes(folder.file("5.pof"), "taken");
        std::uint32_t counter = 5;
        std::optional<File> file;
        std::string path;
        {
            NoFreeDescriptors limit;
            path = createMailFile(folder.path(), counter, file);
        }
        EXPECT_EQ(path, "");
        EXPECT_FALSE(file && file->isOpen());
        EXPECT_EQ(counter, 5u);
        // Once descriptors are free again the same counter goes on from there.
        EXPECT_EQ(createMailFile(folder.path(), counter, file), folder.file("6.pof"));
        EXPECT_EQ(counter, 7u);
    }
}

TEST(MailFile, FileErrorTextAppendsTheMessageForItsKind)
{
    const std::pair<FileErrorKind, const char*> rows[] = {
        {FileErrorKind::NotFound, "The file could not be located"},
        {FileErrorKind::BadPath, "All or part of the path is invalid"},
        {FileErrorKind::TooManyOpenFiles, "The permitted number of open files was exceeded"},
        {FileErrorKind::AccessDenied, "The file could not be accessed"},
        {FileErrorKind::InvalidHandle, "There was an attempt to use an invalid file handle"},
        {FileErrorKind::RemoveCurrentDir, "The current working directory cannot be removed"},
        {FileErrorKind::NoMoreEntries, "There are no more directory entries"},
        {FileErrorKind::BadSeek, "There was an error trying to set the file pointer"},
        {FileErrorKind::HardwareError, "There was a hardware error"},
        {FileErrorKind::SharingViolation, "A shared region was locked"},
        {FileErrorKind::LockViolation, "There was an attempt to lock a region that was already locked"},
        {FileErrorKind::DiskFull, "The disk is full"},
        {FileErrorKind::EndOfFile, "The end of file was reached"},
        {FileErrorKind::Generic, "Unspecified Error"},
        {FileErrorKind::None, "Unspecified Error"},
        {FileErrorKind::AlreadyExists, "Unspecified Error"},
    };
    for (const auto& [kind, message] : rows) {
        std::string text = "Write failed: ";
        fileErrorText(kind, text);
        EXPECT_EQ(text, std::string("Write failed: ") + message);
    }
}
