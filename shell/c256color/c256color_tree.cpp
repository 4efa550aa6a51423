#include "shell/c256color/c256color_tree.h"

#include "shell/c256color/backdrop_composition.h"

#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>

namespace postbox {

C256ColorTree::C256ColorTree(QWidget* parent) : QTreeWidget(parent) { setExpandsOnDoubleClick(false); }

C256ColorTree::~C256ColorTree() { backdrop_.Free(); }

void C256ColorTree::SetBackdrop(int number) {
    backdropNumber_ = number;
    backdrop_.Free();
    if (number != 0) backdrop_.LoadFromResource(number);
    viewport()->update();
}

void C256ColorTree::paintEvent(QPaintEvent* event) {
    if (!backdrop_.isLoaded()) {
        QTreeWidget::paintEvent(event);
        return;
    }
    const QRect area = event->region().boundingRect();
    if (area.isEmpty()) return;

    // The tree as it paints itself, on its window-coloured background, off screen.
    QWidget* surface = viewport();
    const QColor window = surface->palette().color(QPalette::Base);
    const qreal ratio = surface->devicePixelRatioF();
    QImage tree(surface->size() * ratio, QImage::Format_RGB32);
    tree.setDevicePixelRatio(ratio);
    tree.fill(window);
    executeDelayedItemsLayout();
    {
        QPainter painter(&tree);
        painter.setFont(surface->font());
        painter.setPen(surface->palette().color(surface->foregroundRole()));
        painter.setBrush(surface->palette().brush(surface->backgroundRole()));
        painter.setClipRegion(event->region());
        drawTree(&painter, event->region());
    }

    // The backdrop's pixel (x, y) under the client pixel (x, y), in device pixels.
    QImage under(QSize(backdrop_.width(), backdrop_.height()) * ratio, QImage::Format_RGB32);
    under.setDevicePixelRatio(ratio);
    {
        QPainter painter(&under);
        backdrop_.Draw(painter, 0, 0);
    }
    const QRect deviceArea(area.topLeft() * ratio, area.size() * ratio);
    composeBackdrop(tree, under, window.rgb(), deviceArea);

    QPainter painter(surface);
    painter.drawImage(area, tree, deviceArea);
}

void C256ColorTree::scrollContentsBy(int dx, int dy) {
    QTreeWidget::scrollContentsBy(dx, dy);
    // Scrolling moves the painted pixels, backdrop included; the backdrop stays
    // where it is, so everything is painted again.
    if (backdrop_.isLoaded()) viewport()->update();
}

void C256ColorTree::mouseDoubleClickEvent(QMouseEvent* event) {
    // A left double-click does nothing here and goes no further.
    if (event->button() == Qt::LeftButton) {
        event->accept();
        return;
    }
    QTreeWidget::mouseDoubleClickEvent(event);
}

}  // namespace postbox
