#pragma once
// A postbox's branch of the window's tree: a root item with the postbox's name,
// and one child per message that is not deleted, in the reverse of the
// postbox's list order (each goes in first).

#include <QIcon>
#include <QList>
#include <QString>
#include <QStringList>

#include <string>

class QTreeWidget;
class QTreeWidgetItem;

namespace postbox {

class Postbox;

// What a branch shows, worked out from the postbox alone.
struct PostboxBranch {
    QString name;
    int image = 0;
    QStringList children;  // top to bottom
};

// The branch of a postbox; read it with the directory lock held.
PostboxBranch composeBranch(const Postbox& postbox, bool isDefault);

// Where a root item named name goes among the tree's root items (by name, any case).
int sortedRootPosition(const QTreeWidget& tree, const QString& name);

// Inserts the branch at its sorted position, expanded, and records in the item
// which postbox it shows. Images that are missing are left out.
QTreeWidgetItem* insertBranch(QTreeWidget& tree, const PostboxBranch& branch, const Postbox& postbox,
                              const QList<QIcon>& images);

// Puts a message first under a root item.
void insertMessage(QTreeWidgetItem& root, const QString& sender, const QList<QIcon>& images);

// The root item that shows the postbox, or none when it has none in this tree
// (the item the postbox names was removed, or belongs to another postbox).
QTreeWidgetItem* rootItemOf(const QTreeWidget& tree, const Postbox& postbox);

}  // namespace postbox
