/*
 * Turns the folder nodes into tree items and a selection back into folder names. fillProgramsTree
 * puts one root item in the tree and hangs the folders below it, and selectedFolders climbs from
 * the selected item towards that root. The names travel as item text, converted by fieldText on
 * the way in and fieldBytes on the way out.
 */
#include "setup/programs_tree_view.h"

#include <QPixmap>
#include <QTreeWidget>

#include "setup/programs_tree.h"
#include "setup/wizard_page.h"

namespace postbox::setup {

namespace {

const char* const kFolderBitmap = ":/setup/111.bmp";

void addChildren(QTreeWidgetItem& parent, const std::vector<FolderNode>& nodes, const QIcon& icon)
{
    for (const auto& node : nodes) {
        // Given a parent, the item belongs to it and is deleted with it.
        auto* item = new QTreeWidgetItem(&parent, QStringList(folderItemText(node.name)));
        item->setIcon(0, icon);
        addChildren(*item, node.children, icon);
    }
}

}  // namespace

QImage whiteToTransparent(const QImage& image)
{
    // Fixes the layout at 32 bits a pixel, which the QRgb access below relies on. The mask leaves
    // alpha out of the comparison, so white matches at any opacity.
    QImage out = image.convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        for (int x = 0; x < out.width(); ++x)
            if ((line[x] & 0x00FFFFFFu) == 0x00FFFFFFu)
                line[x] = 0;
    }
    return out;
}

QIcon folderIcon()
{
    const QImage bitmap(QString::fromLatin1(kFolderBitmap));
    if (bitmap.isNull())
        return QIcon();
    // The same picture whether the item is selected or not.
    const QPixmap picture = QPixmap::fromImage(whiteToTransparent(bitmap));
    QIcon icon;
    icon.addPixmap(picture, QIcon::Normal);
    icon.addPixmap(picture, QIcon::Selected);
    return icon;
}

QString folderItemText(const std::string& name)
{
    const QString text = fieldText(name);
    // The name is converted there and back; if the bytes differ, the text could not stand for the
    // folder.
    return fieldBytes(text) == name ? text : QString::fromLatin1(kUnknownFolderText);
}

void fillProgramsTree(QTreeWidget& tree, const std::string& programsFolder, const QIcon& icon)
{
    auto* root = new QTreeWidgetItem(&tree, QStringList(QString::fromLatin1(kProgramsItemText)));
    root->setIcon(0, icon);
    if (!programsFolder.empty())
        addChildren(*root, readFolderTree(programsFolder), icon);
    root->setExpanded(true);
}

std::vector<std::string> selectedFolders(const QTreeWidget& tree)
{
    std::vector<std::string> names;
    const QList<QTreeWidgetItem*> selected = tree.selectedItems();
    if (selected.isEmpty())
        return names;
    // Stops at the item without a parent, so the root's own text is left out. Inserting at the
    // front turns the climb round: from Mail up to Office gives Office, Mail.
    for (const QTreeWidgetItem* item = selected.front(); item && item->parent(); item = item->parent())
        names.insert(names.begin(), fieldBytes(item->text(0)));
    return names;
}

}  // namespace postbox::setup
