#include "shell/window/log_list.h"

#include <algorithm>

namespace postbox {

LogList::LogList(QWidget* parent) : QListWidget(parent)
{
    setSortingEnabled(false);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setTextElideMode(Qt::ElideNone);
    setWordWrap(false);
}

void LogList::appendLine(const QString& text)
{
    auto* item = new QListWidgetItem(text);
    item->setToolTip(text);  // the whole line, however far it reaches
    addItem(item);
    // Every line is given the widest width seen so far. The lines older than
    // the widest go first, so the list's content never gets narrower.
    const QSize own = sizeHintForIndex(indexFromItem(item));
    extent_ = std::max(extent_, own.width());
    item->setSizeHint(QSize(extent_, own.height()));
    while (count() > kMaxLines)
        delete takeItem(0);
    if (!selectPending_) {
        selectPending_ = true;
        QMetaObject::invokeMethod(this, &LogList::selectNewest, Qt::QueuedConnection);
    }
}

void LogList::selectNewest()
{
    selectPending_ = false;
    if (count() > 0)
        setCurrentRow(count() - 1);
}

}  // namespace postbox
