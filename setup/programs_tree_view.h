#pragma once
// The Programs tree of the program-group page: the Programs folder as the
// root item, its sub-folders at every depth below it.

#include <QIcon>
#include <QImage>
#include <string>
#include <vector>

class QTreeWidget;

namespace postbox::setup {

inline constexpr const char* kProgramsItemText = "Programs";
inline constexpr const char* kUnknownFolderText = "Unknown";

// The tree's one image: setup's folder bitmap with white made transparent;
// a null icon when the bitmap is missing.
QIcon folderIcon();
// White (255, 255, 255) pixels become transparent; all others are kept.
QImage whiteToTransparent(const QImage& image);

// Fills an empty tree from the folders below programsFolder, read once, and
// expands the root item only.
void fillProgramsTree(QTreeWidget& tree, const std::string& programsFolder, const QIcon& icon);

// The names from below the root down to the selected item; empty with no
// selection or the root selected.
std::vector<std::string> selectedFolders(const QTreeWidget& tree);

// An item's text: the folder's name, or "Unknown" when the name is not text
// in the system's encoding.
QString folderItemText(const std::string& name);

}  // namespace postbox::setup
