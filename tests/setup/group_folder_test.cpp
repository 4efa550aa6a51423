// The program-group folder and the Programs tree, on real folders.

#include <gtest/gtest.h>

#include <filesystem>

#include "setup/group_folder.h"
#include "setup/programs_tree.h"
#include "support/temp_folder.h"
#include "tests/setup/setup_files.h"

using namespace postbox::setup;
using postbox::setup::testing::exists;
using postbox::setup::testing::writeFile;
using postbox::testing::TempFolder;
namespace fs = std::filesystem;

// Checks both halves of the answer: the path, which is the Programs folder, the selection and the
// name joined, and whether such a group can be used. A refused row still gets its path back as it
// was put together, with dots left in.
TEST(GroupFolder, ResolvesTheSelectionAndTestsTheNewGroup)
{
    struct Row {
        const char* name;
        std::vector<std::string> selection;
        std::string groupName;
        std::string folder;  // below the Programs folder; "" for the Programs folder itself
        bool accepted;
    };
    // A new group may add one level below a folder that exists, so "missing/group" is refused. A
    // name of 300 bytes is over the 255 that Linux file systems commonly allow. "." and ".." are
    // refused wherever they lead out or back, while "..." is an ordinary name.
    const Row rows[] = {
        {"no selection and the initial name", {}, "Wendmoor Postbox", "/Wendmoor Postbox", true},
        {"two levels down with a name", {"Office", "Mail"}, "Wendmoor Postbox", "/Office/Mail/Wendmoor Postbox",
         true},
        {"a selection and no name", {"Office", "Mail"}, "", "/Office/Mail", true},
        {"the root and no name", {}, "", "", true},
        {"a name under a missing parent", {}, "missing/group", "/missing/group", false},
        {"a name too long for the file system", {}, std::string(300, 'g'), "/" + std::string(300, 'g'), false},
        {"a name that is a file", {"Office"}, "notes.txt", "/Office/notes.txt", false},
        {"an existing folder with files", {}, "Full", "/Full", true},
        {"the parent of the Programs folder", {}, "..", "/..", false},
        {"the parent of a selection", {"Office"}, "..", "/Office/..", false},
        {"a way out through an existing folder", {}, "Office/../../elsewhere", "/Office/../../elsewhere", false},
        {"the selected folder itself", {"Office"}, ".", "/Office/.", false},
        {"dots that are a name", {}, "...", "/...", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a fresh tree, so a folder left by one row cannot change the answer for the
        // next.
        TempFolder temp;
        const std::string programs = temp.file("applications");
        fs::create_directories(programs + "/Office/Mail");
        writeFile(programs + "/Office/notes.txt", "notes");
        writeFile(programs + "/Full/old.desktop", "[Desktop Entry]\n");

        const GroupFolder group = resolveGroupFolder(programs, row.selection, row.groupName);
        EXPECT_EQ(group.folder, programs + row.folder);
        EXPECT_EQ(group.accepted, row.accepted);
        // The test leaves nothing behind, and takes nothing away.
        EXPECT_EQ(exists(programs + "/Wendmoor Postbox"), false);
        // These two are the folders the accepted rows would have to make to try them out, so they
        // must be gone again.
        EXPECT_EQ(exists(programs + "/Office/Mail/Wendmoor Postbox"), false);
        EXPECT_TRUE(exists(programs + "/Full/old.desktop"));
        EXPECT_TRUE(exists(programs + "/Office/notes.txt"));
        EXPECT_TRUE(fs::is_regular_file(programs + "/Office/notes.txt"));
    }
}

TEST(GroupFolder, MissingProgramsFolderIsMadeForTheTestOnly)
{
    TempFolder temp;
    const std::string programs = temp.file("share/applications");
    const GroupFolder group = resolveGroupFolder(programs, {}, "Wendmoor Postbox");
    EXPECT_TRUE(group.accepted);
    EXPECT_EQ(group.folder, programs + "/Wendmoor Postbox");
    // Looks at the upper of the two missing levels: removing only "applications" would leave
    // "share" behind.
    EXPECT_FALSE(exists(temp.file("share")));
}

TEST(GroupFolder, WithoutAProgramsFolderThereIsNoGroupFolder)
{
    // With no Programs folder the selection and the name are ignored. The empty path is accepted,
    // and the installer then makes no launchers.
    const GroupFolder group = resolveGroupFolder("", {"Office"}, "Wendmoor Postbox");
    EXPECT_TRUE(group.accepted);
    EXPECT_EQ(group.folder, "");
}

namespace {

// "name(child,child(...))" for a tree, to compare at a glance.
std::string shape(const std::vector<FolderNode>& nodes)
{
    std::string out;
    for (const auto& node : nodes) {
        if (!out.empty())
            out += ",";
        out += node.name;
        // Only a node with children gets brackets, so a leaf is its bare name: Mail holding Deep
        // and Loop reads "Mail(Deep,Loop)" when Deep is empty.
        if (!node.children.empty())
            out += "(" + shape(node.children) + ")";
    }
    return out;
}

}  // namespace

TEST(ProgramsTree, EveryVisibleSubFolderAtEveryDepthSorted)
{
    TempFolder temp;
    const std::string programs = temp.file("applications");
    // The names mix upper and lower case to show that sorting ignores it: by byte value "Zed"
    // would come before "accessories". The folder inside ".hidden" must stay out along with its
    // parent.
    for (const char* folder : {"Office/Mail/Deep/Deeper", "office2", "accessories", "Zed", ".hidden/inner",
                               "Office/.cache", "Games"})
        fs::create_directories(programs + "/" + folder);
    writeFile(programs + "/Office/readme.desktop", "");
    // A link back up is shown once, not followed round.
    fs::create_directory_symlink(programs + "/Office", programs + "/Office/Mail/Loop");
    // Loop leads back to Office, which has sub-folders, yet it stands as a leaf. Following it
    // would never end.
    EXPECT_EQ(shape(readFolderTree(programs)),
              "accessories,Games,Office(Mail(Deep(Deeper),Loop)),office2,Zed");
    // A folder that is not there gives an empty tree, not an error.
    EXPECT_EQ(shape(readFolderTree(temp.file("missing"))), "");
}
