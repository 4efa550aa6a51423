#pragma once
// A tree view that shows a backdrop bitmap wherever it paints its window colour.
// A double-click neither expands nor collapses an item.

#include "shell/c256color/c256color_dib.h"

#include <QTreeWidget>

namespace postbox {

class C256ColorTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit C256ColorTree(QWidget* parent = nullptr);
    ~C256ColorTree() override;

    // Records the number and loads the backdrop bitmap; 0 means none.
    void SetBackdrop(int number);

    int backdropNumber() const { return backdropNumber_; }
    const C256ColorDib& backdrop() const { return backdrop_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    int backdropNumber_ = 0;
    C256ColorDib backdrop_;
};

}  // namespace postbox
