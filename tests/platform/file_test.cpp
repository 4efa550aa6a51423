/*
 * Exercises file opening, sharing, writing and the path helpers on real files in temporary
 * folders. Failures reach the caller in two ways: an open returns nothing and sets an error kind
 * through its last argument, while a write throws a FileError carrying both a kind and the errno
 * value. The sharing tests open one file twice within a single process, so they hold only if a
 * lock belongs to the opening and not to the process.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file.h"
#include "support/file_size_limit.h"
#include "support/temp_folder.h"

using namespace postbox;
using postbox::testing::FileSizeLimit;
using postbox::testing::TempFolder;

namespace {

void writeBytes(const std::string& path, const std::string& bytes)
{
    // The temporary stream is destroyed at the end of the statement, so the bytes are written and
    // the file is closed before the caller opens it.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::optional<File> openFile(const std::string& path, FileAccess access, FileShare share, FileErrorKind& error)
{
    return File::open(path, access, share, error);
}


// One pair of sharing modes: held belongs to the opener that is there first, second to the one
// that comes while the file is still open.
struct SharingCase {
    FileShare held;
    FileShare second;
    bool secondOpens;
};

class FileSharing : public ::testing::TestWithParam<SharingCase> {};

}  // namespace

TEST_P(FileSharing, SecondOpenerMeetsTheFirstOnesSharingMode)
{
    TempFolder folder;
    const auto path = folder.file("shared");
    writeBytes(path, "data");
    const auto& c = GetParam();

    // Starts as Generic so that the check for None shows that a successful open resets it.
    FileErrorKind error = FileErrorKind::Generic;
    // Both openers only read, so the outcome rests on the sharing modes alone.
    auto first = openFile(path, FileAccess::Read, c.held, error);
    ASSERT_TRUE(first);
    EXPECT_EQ(error, FileErrorKind::None);

    auto second = openFile(path, FileAccess::Read, c.second, error);
    EXPECT_EQ(second.has_value(), c.secondOpens);
    EXPECT_EQ(error, c.secondOpens ? FileErrorKind::None : FileErrorKind::SharingViolation);

    // Once the first opener is gone, nothing stands in the way.
    first.reset();
    // The second opener must go too where it succeeded. With ReadWrite held and None second, it
    // would itself keep out the third open below.
    second.reset();
    EXPECT_TRUE(openFile(path, FileAccess::Read, c.second, error));
}

// None conflicts with None and with Read, two Reads go together, and in these rows ReadWrite on
// either side meets no conflict. This is how an exclusive lock, a shared lock and no lock at all
// get on with each other.
INSTANTIATE_TEST_SUITE_P(Modes, FileSharing,
                         ::testing::Values(SharingCase{FileShare::None, FileShare::None, false},
                                           SharingCase{FileShare::None, FileShare::Read, false},
                                           SharingCase{FileShare::Read, FileShare::None, false},
                                           SharingCase{FileShare::Read, FileShare::Read, true},
                                           SharingCase{FileShare::None, FileShare::ReadWrite, true},
                                           SharingCase{FileShare::Read, FileShare::ReadWrite, true},
                                           SharingCase{FileShare::ReadWrite, FileShare::None, true},
                                           SharingCase{FileShare::ReadWrite, FileShare::ReadWrite, true}));

TEST(File, OpenFailuresTellTheirKind)
{
    TempFolder folder;
    writeBytes(folder.file("plain"), "x");
    FileErrorKind error = FileErrorKind::None;

    EXPECT_FALSE(openFile(folder.file("missing"), FileAccess::Read, FileShare::None, error));
    EXPECT_EQ(error, FileErrorKind::NotFound);
    // Write creates a missing file, but not the folder it would be in.
    EXPECT_FALSE(openFile(folder.file("no-folder/x"), FileAccess::Write, FileShare::None, error));
    EXPECT_EQ(error, FileErrorKind::NotFound);
    // Here a plain file stands where the path needs a folder, which gives ENOTDIR and not ENOENT.
    EXPECT_FALSE(openFile(folder.file("plain/x"), FileAccess::Read, FileShare::None, error));
    EXPECT_EQ(error, FileErrorKind::BadPath);
    // A 300-character name exceeds the 255 bytes that common Linux file systems allow for one path
    // component, so the open fails with ENAMETOOLONG.
    EXPECT_FALSE(openFile(folder.file(std::string(300, 'n')), FileAccess::Read, FileShare::None, error));
    EXPECT_EQ(error, FileErrorKind::BadPath);
    EXPECT_FALSE(openFile(folder.file("plain"), FileAccess::CreateNew, FileShare::None, error));
    EXPECT_EQ(error, FileErrorKind::AlreadyExists);
}

TEST(File, OpenWithoutPermissionIsAccessDenied)
{
    if (::geteuid() == 0)
        GTEST_SKIP() << "root opens files regardless of their mode";
    TempFolder folder;
    const auto path = folder.file("locked-away");
    writeBytes(path, "x");
    // Mode 0 shuts out even the owner. The file can still be removed afterwards, since that takes
    // permission on the folder and not on the file.
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    FileErrorKind error = FileErrorKind::None;
    EXPECT_FALSE(openFile(path, FileAccess::Read, FileShare::ReadWrite, error));
    EXPECT_EQ(error, FileErrorKind::AccessDenied);
}

TEST(File, ErrnoValuesMapToTheirKinds)
{
    // Calls the mapping directly, because errors such as EIO or ENFILE are hard to provoke.
    // EWOULDBLOCK is what a non-blocking lock attempt gives when another opener holds the lock.
    // ECONNRESET has no kind of its own and falls to Generic.
    const std::pair<int, FileErrorKind> rows[] = {
        {0, FileErrorKind::None},
        {ENOENT, FileErrorKind::NotFound},
        {ENOTDIR, FileErrorKind::BadPath},
        {ENAMETOOLONG, FileErrorKind::BadPath},
        {EMFILE, FileErrorKind::TooManyOpenFiles},
        {ENFILE, FileErrorKind::TooManyOpenFiles},
        {EACCES, FileErrorKind::AccessDenied},
        {EPERM, FileErrorKind::AccessDenied},
        {EROFS, FileErrorKind::AccessDenied},
        {EBADF, FileErrorKind::InvalidHandle},
        {ENOSPC, FileErrorKind::DiskFull},
        {EDQUOT, FileErrorKind::DiskFull},
        {EFBIG, FileErrorKind::DiskFull},
        {EIO, FileErrorKind::HardwareError},
        {EWOULDBLOCK, FileErrorKind::SharingViolation},
        {EEXIST, FileErrorKind::AlreadyExists},
        {ECONNRESET, FileErrorKind::Generic},
    };
    for (const auto& [error, kind] : rows)
        EXPECT_EQ(fileErrorKindFromErrno(error), kind) << "errno " << error;
}

TEST(File, CreatedFilesArePrivateAndWriteReadsBack)
{
    TempFolder folder;
    const auto path = folder.file("new");
    FileErrorKind error = FileErrorKind::Generic;
    auto file = openFile(path, FileAccess::CreateNew, FileShare::None, error);
    ASSERT_TRUE(file);
    // The zero in the middle shows that bytes are counted and not read as a C string: 5 + 1 + 5 =
    // 11.
    file->write(std::string("hello\0world", 11));
    EXPECT_EQ(file->length(), 11u);
    // Closing also gives up the None sharing mode, which would otherwise keep out the reader
    // below.
    file->close();
    EXPECT_FALSE(file->isOpen());

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto reader = openFile(path, FileAccess::Read, FileShare::Read, error);
    ASSERT_TRUE(reader);
    char buffer[32];
    EXPECT_EQ(reader->read(buffer, sizeof buffer), 11u);
    EXPECT_EQ(std::string(buffer, 11), std::string("hello\0world", 11));
    // At the end of the file a read returns 0 and doesn't raise.
    EXPECT_EQ(reader->read(buffer, sizeof buffer), 0u);

    // Write truncates an existing file.
    auto rewrite = openFile(path, FileAccess::Write, FileShare::None, error);
    ASSERT_FALSE(rewrite) << "the reader's shared lock must keep a writer out";
    reader.reset();
    rewrite = openFile(path, FileAccess::Write, FileShare::None, error);
    ASSERT_TRUE(rewrite);
    // The 11 bytes written earlier are gone as soon as the file is opened for writing, before any
    // new write.
    EXPECT_EQ(rewrite->length(), 0u);
}

TEST(File, WriteFailureRaisesFileErrorWithItsKind)
{
    TempFolder folder;
    FileErrorKind error = FileErrorKind::Generic;
    auto file = openFile(folder.file("big"), FileAccess::Write, FileShare::None, error);
    ASSERT_TRUE(file);
    {
        FileSizeLimit limit(100);
        try {
            // The system may accept the first 100 bytes and report a short count. Expecting EFBIG
            // therefore also checks that write carries on with the rest and doesn't take a partial
            // write for success.
            file->write(std::string(1000, 'x'));
            FAIL() << "a write past the file size limit must raise";
        } catch (const FileError& e) {
            EXPECT_EQ(e.kind(), FileErrorKind::DiskFull);
            EXPECT_EQ(e.error(), EFBIG);
        }
    }

    // A default-constructed File has nothing open, so its write must raise InvalidHandle and not
    // return quietly.
    File closed;
    try {
        closed.write("x", 1);
        FAIL() << "a write on a closed file must raise";
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileErrorKind::InvalidHandle);
    }
}

TEST(File, RemoveAndPathHelpers)
{
    TempFolder folder;
    const auto path = folder.file("gone");
    writeBytes(path, "x");
    EXPECT_EQ(removeFile(path), FileErrorKind::None);
    // Removing a file that is already gone is told apart from success, so a caller that doesn't
    // mind must accept NotFound as well.
    EXPECT_EQ(removeFile(path), FileErrorKind::NotFound);

    EXPECT_EQ(folderOf("/a/b/c.box"), "/a/b");
    // For a file directly under the root the slash itself is the folder; cutting it off would
    // leave an empty path.
    EXPECT_EQ(folderOf("/c.box"), "/");
    // A bare name lies in the current folder, and the dot gives callers a path they can open.
    EXPECT_EQ(folderOf("c.box"), ".");
    EXPECT_EQ(joinPath("/a", "1.pof"), "/a/1.pof");
    // A slash already at the end of the folder is not doubled.
    EXPECT_EQ(joinPath("/a/", "1.pof"), "/a/1.pof");

    // None of x, y and z exists yet, so one call has to create all three levels.
    const auto nested = folder.file("x/y/z");
    EXPECT_TRUE(makeFolders(nested));
    struct stat st {};
    ASSERT_EQ(::stat(nested.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A file in the way is no folder.
    writeBytes(folder.file("x/y/z/file"), "x");
    // mkdir reports EEXIST for a file as well as for a folder, so an existing name alone must not
    // count as success. The line below has the file in the middle of the path instead.
    EXPECT_FALSE(makeFolders(folder.file("x/y/z/file")));
    EXPECT_FALSE(makeFolders(folder.file("x/y/z/file/sub")));
}
