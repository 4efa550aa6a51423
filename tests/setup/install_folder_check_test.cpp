// Whether an install folder can take the installation, tried for real.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "setup/install_folder_check.h"
#include "setup/setup_messages.h"
#include "support/temp_folder.h"
#include "tests/setup/setup_files.h"

namespace postbox::setup {
namespace {

using testing::exists;
using testing::writeFile;

// The folder need not exist: the check goes up to the nearest thing that does and asks whether the
// installation can go there. An empty answer means yes; otherwise the text names the chosen folder
// and, in brackets, what stands in the way.
TEST(InstallFolderCheck, AFolderOrTheNearestOneAboveThatCanTakeIt)
{
    postbox::testing::TempFolder temp;
    writeFile(temp.file("plain file"), "");
    ::mkdir(temp.file("there").c_str(), 0700);
    struct Row {
        std::string folder;
        std::string problem;  // empty: taken
    };
    const std::string choose = std::string(". ") + messages::kChooseAnotherFolder;
    // For "plain file/below" the brackets name "plain file", the level that fails, and not the
    // folder asked for.
    const Row rows[] = {
        {temp.file("there"), ""},
        {temp.file("not/there/yet"), ""},
        {temp.path(), ""},
        {temp.file("plain file"),
         messages::kFolderCannotTake + temp.file("plain file") + " (" + temp.file("plain file") + " is not a folder)" +
             choose},
        {temp.file("plain file/below"),
         messages::kFolderCannotTake + temp.file("plain file/below") + " (" + temp.file("plain file") +
             " is not a folder)" + choose},
        // Its permissions let root write; the file system makes nothing.
        {"/proc/wendmoor-postbox", messages::kFolderCannotTake + std::string("/proc/wendmoor-postbox (/proc: ")},
        {"/proc/wendmoor/postbox", messages::kFolderCannotTake + std::string("/proc/wendmoor/postbox (/proc: ")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.folder);
        const std::string problem = installFolderProblem(row.folder);
        // The rows under /proc carry the system's own error text in the middle, so only the start
        // and the end are compared.
        if (row.problem.starts_with(messages::kFolderCannotTake + std::string("/proc")))
            EXPECT_TRUE(problem.starts_with(row.problem) && problem.ends_with(choose)) << problem;
        else
            EXPECT_EQ(problem, row.problem);
    }
    // The probe leaves nothing behind, and makes none of the missing levels.
    EXPECT_FALSE(exists(temp.file("not")));
    // This folder was accepted, so anything the probe made in it must be gone.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.file("there")), {}), 0);
}

}  // namespace
}  // namespace postbox::setup
