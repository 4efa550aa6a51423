#include "shell/window/postbox_branch.h"

#include <QSet>
#include <QTreeWidget>

#include "shell/dialogs/store_text.h"
#include "shell/window/tree_images.h"
#include "store/postbox.h"

namespace postbox {

namespace {

// The postbox a root item shows, kept in the item so that a stale handle is known.
constexpr int kPostboxRole = Qt::UserRole + 1;
// The entry a child item shows.
constexpr int kEntryRole = Qt::UserRole + 2;

quintptr identity(const Postbox& postbox)
{
    return reinterpret_cast<quintptr>(&postbox);
}

void setImage(QTreeWidgetItem& item, int image, const QList<QIcon>& images)
{
    if (image >= 0 && image < images.size())
        item.setIcon(0, images.at(image));
}

QTreeWidgetItem* newChild(const BranchChild& child, const QList<QIcon>& images)
{
    auto* item = new QTreeWidgetItem(QStringList{child.sender});
    setImage(*item, kImageMessage, images);
    item->setData(0, kEntryRole, QVariant::fromValue(child.entry));
    return item;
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
            branch.children.prepend(BranchChild{entry.id, fromStoreText(entry.sender)});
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
    for (const BranchChild& child : branch.children)
        root->addChild(newChild(child, images));
    tree.insertTopLevelItem(sortedRootPosition(tree, branch.name), root);
    root->setExpanded(true);
    return root;
}

quint64 entryOf(const QTreeWidgetItem& child)
{
    return child.data(0, kEntryRole).value<quint64>();
}

void updateChildren(QTreeWidgetItem& root, const QList<BranchChild>& children, const QList<QIcon>& images)
{
    // First the items of entries no longer in the branch, and any second item of one entry.
    QSet<quint64> wanted;
    for (const BranchChild& child : children)
        wanted.insert(child.entry);
    QSet<quint64> kept;
    for (int i = root.childCount() - 1; i >= 0; --i) {
        const quint64 entry = entryOf(*root.child(i));
        if (!wanted.contains(entry) || kept.contains(entry))
            delete root.takeChild(i);
        else
            kept.insert(entry);
    }
    // Then each entry not shown yet goes first, as a message delivered later
    // does: walked in the branch's order, the newest ends up on top.
    for (const BranchChild& child : children)
        if (!kept.contains(child.entry))
            root.insertChild(0, newChild(child, images));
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
