#pragma once
// A tree view that shows a backdrop bitmap wherever it paints its window colour.
// A double-click neither expands nor collapses an item.

#include <QTreeWidget>

namespace postbox {

class C256ColorTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit C256ColorTree(QWidget* parent = nullptr);
    ~C256ColorTree() override;

    // Records the number and loads the backdrop bitmap; 0 means none.
    void SetBackdrop(int number);
};

}  // namespace postbox
