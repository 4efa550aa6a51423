#include "shell/window/postbox_branch.h"

#include <QTreeWidget>

#include "shell/dialogs/store_text.h"
#include "shell/window/tree_images.h"
#include "store/postbox.h"

namespace postbox {

namespace {

// The postbox an item shows, kept in the item so that a stale handle is known.
constexpr int kPostboxRole = Qt::UserRole + 1;

quintptr identity(const Postbox& postbox)
{
    return reinterpret_cast<quintptr>(&postbox);
}

void setImage(QTreeWidgetItem& item, int image, const QList<QIcon>& images)
{
    if (image >= 0 && image < images.size())
        item.setIcon(0, images.at(image));
}

}  // namespace

PostboxBranch composeBranch(const Postbox& postbox, bool isDefault)
{
    PostboxBranch branch;
    branch.name = fromStoreText(postbox.name());
    branch.image = isDefault ? kImageDefaultPostbox : kImagePostbox;
    // Each entry goes first, so the list's head ends up at the bottom.
    for (const MailEntry& entry : postbox.entries())
        if (entry.state != MailEntryState::Deleted)
            branch.children.prepend(fromStoreText(entry.sender));
    return branch;
}

int sortedRootPosition(const QTreeWidget& tree, const QString& name)
{
    const int count = tree.topLevelItemCount();
    for (int i = 0; i < count; ++i)
        if (QString::compare(name, tree.topLevelItem(i)->text(0), Qt::CaseInsensitive) < 0)
            return i;
    return count;
}

QTreeWidgetItem* insertBranch(QTreeWidget& tree, const PostboxBranch& branch, const Postbox& postbox,
                              const QList<QIcon>& images)
{
    auto* root = new QTreeWidgetItem(QStringList{branch.name});
    setImage(*root, branch.image, images);
    root->setData(0, kPostboxRole, QVariant::fromValue(identity(postbox)));
    for (const QString& sender : branch.children) {
        auto* child = new QTreeWidgetItem(QStringList{sender});
        setImage(*child, kImageMessage, images);
        root->addChild(child);
    }
    tree.insertTopLevelItem(sortedRootPosition(tree, branch.name), root);
    root->setExpanded(true);
    return root;
}

void insertMessage(QTreeWidgetItem& root, const QString& sender, const QList<QIcon>& images)
{
    auto* child = new QTreeWidgetItem(QStringList{sender});
    setImage(*child, kImageMessage, images);
    root.insertChild(0, child);
}

QTreeWidgetItem* rootItemOf(const QTreeWidget& tree, const Postbox& postbox)
{
    auto* item = static_cast<QTreeWidgetItem*>(postbox.treeItem);
    // Only compared as a pointer until it is known to be one of the tree's items.
    if (item == nullptr || tree.indexOfTopLevelItem(item) < 0)
        return nullptr;
    if (item->data(0, kPostboxRole).value<quintptr>() != identity(postbox))
        return nullptr;
    return item;
}

}  // namespace postbox
