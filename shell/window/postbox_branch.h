#pragma once
// A postbox's branch of the window's tree: a root item with the postbox's name,
// and one child per message that is not deleted, in the reverse of the
// postbox's list order (each goes in first). Each child knows its entry, so a
// branch brought up to date shows every entry once, however late or often the
// workers' notifications come.

#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>

#include <string>

class QTreeWidget;
class QTreeWidgetItem;

namespace postbox {

class Postbox;

// One message of a branch: the entry it shows and its sender.
struct BranchChild {
    quint64 entry = 0;
    QString sender;
    friend bool operator==(const BranchChild&, const BranchChild&) = default;
};

// What a branch shows, worked out from the postbox alone.
struct PostboxBranch {
    QString name;
    int image = 0;
    QList<BranchChild> children;  // top to bottom
};

// The branch of a postbox; read it with the directory lock held.
PostboxBranch composeBranch(const Postbox& postbox, bool isDefault);

// Where a root item named name goes among the tree's root items (by name, any case).
int sortedRootPosition(const QTreeWidget& tree, const QString& name);

// Inserts the branch at its sorted position, expanded, and records in the item
// which postbox it shows. Images that are missing are left out.
QTreeWidgetItem* insertBranch(QTreeWidget& tree, const PostboxBranch& branch, const Postbox& postbox,
                              const QList<QIcon>& images);

// Makes a root item show the branch's children and no others: an entry
// already shown keeps its item and place, the items of entries gone from the
// branch go, and each entry not shown yet goes first, as a delivered message does.
void updateChildren(QTreeWidgetItem& root, const QList<BranchChild>& children, const QList<QIcon>& images);

// The entry a child item shows.
quint64 entryOf(const QTreeWidgetItem& child);

// The root item that shows the postbox, or none when it has none in this tree
// (the item the postbox names was removed, or belongs to another postbox).
QTreeWidgetItem* rootItemOf(const QTreeWidget& tree, const Postbox& postbox);

}  // namespace postbox
