#pragma once
// The window's running log: one line per server event, the newest selected.
// It keeps the newest lines only, and its horizontal scroll range only grows.

#include <QListWidget>

namespace postbox {

class LogList : public QListWidget {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 10000;

    explicit LogList(QWidget* parent = nullptr);

    // Appends the line, widens the horizontal extent when the line is wider,
    // and drops the oldest lines beyond kMaxLines. The newest line is selected
    // (which scrolls it into view) once the lines that came together are in:
    // each selection of a shown list lays out every line again.
    void appendLine(const QString& text);
    // The widest line seen, in pixels as the list draws it.
    int horizontalExtent() const { return extent_; }

private:
    void selectNewest();

    int extent_ = 0;
    bool selectPending_ = false;
};

}  // namespace postbox
