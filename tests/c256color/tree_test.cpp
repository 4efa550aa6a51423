// The tree's backdrop behind its items, and its double-click.

#include "test_bitmaps.h"

#include "shell/c256color/c256color_dialog.h"
#include "shell/c256color/c256color_tree.h"

#include <QPaintEvent>
#include <QScrollBar>
#include <QStyleFactory>
#include <QTest>

using namespace postbox;
using namespace postbox::test;

namespace {

QImage viewportPicture(C256ColorTree& tree) {
    return tree.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// What the window system delivers for a double-click: press, release, double-click, release.
void doubleClick(QWidget* widget, QPoint at) {
    QTest::mousePress(widget, Qt::LeftButton, {}, at);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
    QTest::mouseDClick(widget, Qt::LeftButton, {}, at);
    QTest::mouseRelease(widget, Qt::LeftButton, {}, at);
}

class PaintedRegion : public QObject {
public:
    QRegion region;
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) region += static_cast<QPaintEvent*>(event)->region();
        return false;
    }
};

}  // namespace

class TreeTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void backdropShowsWhereTheTreePaintsWindowColour();
    void scrollingRepaintsTheWholeBackdrop();
    void doubleClickNeitherExpandsNorCollapses();

private:
    std::unique_ptr<C256ColorDialog> owner_;
    std::unique_ptr<QStyle> style_;
    C256ColorTree* tree_ = nullptr;
    QTreeWidgetItem* root_ = nullptr;
    QTreeWidgetItem* other_ = nullptr;
};

void TreeTest::init() {
    owner_ = std::make_unique<C256ColorDialog>();
    QVERIFY(owner_->OnInitDialog());
    owner_->resize(200, 160);
    tree_ = new C256ColorTree(owner_.get());
    tree_->setGeometry(0, 0, 200, 160);
    // A style that draws the lines between items.
    style_.reset(QStyleFactory::create(QStringLiteral("Windows")));
    QVERIFY(style_);
    tree_->setStyle(style_.get());
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(false);

    root_ = new QTreeWidgetItem(tree_, {QStringLiteral("Anyone")});
    new QTreeWidgetItem(root_, {QStringLiteral("first@example.com")});
    new QTreeWidgetItem(root_, {QStringLiteral("second@example.com")});
    other_ = new QTreeWidgetItem(tree_, {QStringLiteral("Fred")});
    new QTreeWidgetItem(other_, {QStringLiteral("third@example.com")});
    tree_->expandAll();
    other_->setExpanded(false);
    tree_->setCurrentItem(root_->child(1));

    owner_->show();
    QVERIFY(QTest::qWaitForWindowExposed(owner_.get()));
}

void TreeTest::cleanup() {
    owner_.reset();
    style_.reset();
}

void TreeTest::backdropShowsWhereTheTreePaintsWindowColour() {
    // Without a backdrop it is a plain tree: the reference picture.
    const QImage plain = viewportPicture(*tree_);
    tree_->SetBackdrop(backdrop);
    QCOMPARE(tree_->backdropNumber(), backdrop);
    const QImage composed = viewportPicture(*tree_);
    QCOMPARE(composed.size(), plain.size());
    QVERIFY(plain.width() > 64 && plain.height() > 48);

    const QRgb window = tree_->palette().color(QPalette::Base).rgb();
    const QRgb selection = tree_->palette().color(QPalette::Highlight).rgb();
    int backdropShown = 0;
    int inkKept = 0;
    int selectionKept = 0;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const QRgb before = plain.pixel(x, y);
            const QRgb after = composed.pixel(x, y);
            const bool underBackdrop = x < 64 && y < 48;
            if (before == window) {
                QCOMPARE(after, underBackdrop ? backdropColour(x, y) : window);
                backdropShown += underBackdrop;
            } else {
                QCOMPARE(after, before);
                if (underBackdrop) ++inkKept;
                if (before == selection) ++selectionKept;
            }
        }
    }
    // The check saw the backdrop, ink over it (texts, lines) and the selection.
    QVERIFY(backdropShown > 1000);
    QVERIFY(inkKept > 50);
    QVERIFY(selectionKept > 100);
}

// Qt scrolls by moving what is painted and painting the uncovered strip; the
// backdrop does not move with the items, so all of it is painted again.
void TreeTest::scrollingRepaintsTheWholeBackdrop() {
    for (int i = 0; i < 30; ++i) new QTreeWidgetItem(root_, {QStringLiteral("more%1@example.com").arg(i)});
    tree_->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    tree_->SetBackdrop(backdrop);
    // Settle: lay the items out and paint everything pending now.
    tree_->doItemsLayout();
    QCoreApplication::sendPostedEvents();
    tree_->viewport()->repaint();
    QVERIFY(tree_->verticalScrollBar()->maximum() > 3);

    PaintedRegion painted;
    tree_->viewport()->installEventFilter(&painted);
    tree_->verticalScrollBar()->setValue(3);
    QVERIFY(QTest::qWaitFor([&] { return !painted.region.isEmpty(); }));
    QCOMPARE(painted.region, QRegion(tree_->viewport()->rect()));
}

void TreeTest::doubleClickNeitherExpandsNorCollapses() {
    QVERIFY(!tree_->expandsOnDoubleClick());
    const QPoint rootAt = tree_->visualItemRect(root_).center();
    const QPoint otherAt = tree_->visualItemRect(other_).center();
    doubleClick(tree_->viewport(), rootAt);
    doubleClick(tree_->viewport(), otherAt);
    QVERIFY(root_->isExpanded());
    QVERIFY(!other_->isExpanded());

    // The same double-click on a plain tree does toggle: the test reaches the handler.
    QTreeWidget plain(owner_.get());
    plain.setGeometry(tree_->geometry());
    auto* item = new QTreeWidgetItem(&plain, {QStringLiteral("Anyone")});
    new QTreeWidgetItem(item, {QStringLiteral("first@example.com")});
    plain.show();
    QVERIFY(QTest::qWaitFor([&] { return plain.visualItemRect(item).isValid(); }));
    doubleClick(plain.viewport(), plain.visualItemRect(item).center());
    QVERIFY(item->isExpanded());
}

QTEST_MAIN(TreeTest)
#include "tree_test.moc"
