// The folder chooser behind Browse and the Programs tree, offscreen.

#include <QDir>
#include <QFileDialog>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <filesystem>

#include "setup/install_folder_page.h"
#include "setup/programs_tree_view.h"
#include "tests/setup/wizard_fixture.h"

using namespace postbox::setup;
using postbox::setup::testing::WizardFixture;
namespace fs = std::filesystem;

// Runs the wizard's folder chooser and Programs tree under Qt Test, one private slot per test. The
// tests that need a real page go through WizardFixture: start() first, then goTo() the page, then
// clicks or a grab of its pixels. The others build a temporary folder, fill a bare QTreeWidget
// from it with fillProgramsTree and read back the items or selectedFolders. No state passes from
// one slot to the next except the process environment, which the Browse test changes.
class PickersTest : public QObject {
    Q_OBJECT
private slots:
    void browseReplacesTheFolderOnlyWhenOneIsChosen();
    void programsTreeShowsTheApplicationsFolders();
    void selectionNamesTheFoldersBelowTheRoot();
    void folderImageIsTransparentWhereWhite();
    void programsTreeDrawsLinesAndButtons();
};

void PickersTest::browseReplacesTheFolderOnlyWhenOneIsChosen()
{
    // Before anything in the process reads Qt's settings: where the user's
    // configuration would go, nothing may appear before Finish.
    postbox::testing::TempFolder config;
    ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(4);
    const QString chosen = QString::fromStdString(f.temp.file("chosen folder"));
    QVERIFY(QDir().mkpath(chosen));
    const QString before = f.edit("installFolderEdit")->text();

    QString title;
    // The click below does not return until the modal dialog closes, so the timer is queued first.
    // It fires inside the dialog's own event loop, where activeModalWidget() finds the dialog and
    // can end it.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        title = dialog->windowTitle();
        dialog->reject();
    });
    f.click("browseButton");
    QCOMPARE(title, QString::fromLatin1(kBrowseTitle));
    QCOMPARE(f.edit("installFolderEdit")->text(), before);

    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
        QVERIFY(dialog);
        dialog->setDirectory(chosen);
        // accept() is protected in QFileDialog, so it is called by name through the meta-object.
        QMetaObject::invokeMethod(dialog, "accept");
    });
    f.click("browseButton");
    QCOMPARE(f.edit("installFolderEdit")->text(), chosen);
    // The settings take it only when Next leaves the page.
    QCOMPARE(QString::fromStdString(f.wizard->settings().installFolder), before);
    f.click("nextButton");
    QCOMPARE(QString::fromStdString(f.wizard->settings().installFolder), chosen);
    // A QFileDialog can save its state in Qt's settings when it goes away, so this is checked
    // after both dialogs have closed.
    QVERIFY(fs::is_empty(config.path()));
}

void PickersTest::programsTreeShowsTheApplicationsFolders()
{
    postbox::testing::TempFolder temp;
    const std::string programs = temp.file("applications");
    for (const char* folder : {"Office/Mail/Deep", "games", "Accessories", ".hidden"})
        fs::create_directories(programs + "/" + folder);
    fs::create_directories(programs + "/\xff\xfe");  // not text in the system's encoding
    QTreeWidget tree;
    fillProgramsTree(tree, programs, QIcon());
    QCOMPARE(tree.topLevelItemCount(), 1);
    QTreeWidgetItem* root = tree.topLevelItem(0);
    QCOMPARE(root->text(0), QStringLiteral("Programs"));
    QVERIFY(root->isExpanded());
    QStringList children;
    for (int i = 0; i < root->childCount(); ++i)
        children << root->child(i)->text(0);
    // The order ignores case: by bytes, "Office" would come before "games". The hidden folder is
    // left out, and the name that cannot be decoded is shown as "Unknown".
    QCOMPARE(children, (QStringList{"Accessories", "games", "Office", "Unknown"}));
    QTreeWidgetItem* office = root->child(2);
    QVERIFY(!office->isExpanded());
    QCOMPARE(office->child(0)->text(0), QStringLiteral("Mail"));
    QCOMPARE(office->child(0)->child(0)->text(0), QStringLiteral("Deep"));

    QTreeWidget none;
    // A missing folder is no error: the tree still gets its root, with nothing below it.
    fillProgramsTree(none, temp.file("missing"), QIcon());
    QCOMPARE(none.topLevelItem(0)->childCount(), 0);
}

void PickersTest::selectionNamesTheFoldersBelowTheRoot()
{
    postbox::testing::TempFolder temp;
    fs::create_directories(temp.file("applications/Office/Mail"));
    QTreeWidget tree;
    fillProgramsTree(tree, temp.file("applications"), QIcon());
    QCOMPARE(selectedFolders(tree), std::vector<std::string>{});
    QTreeWidgetItem* root = tree.topLevelItem(0);
    root->setSelected(true);
    // The root stands for the programs folder itself, so selecting it gives the same empty list as
    // selecting nothing.
    QCOMPARE(selectedFolders(tree), std::vector<std::string>{});
    root->setSelected(false);
    root->child(0)->child(0)->setSelected(true);
    // The path runs from the top down and leaves out the root's own text, "Programs".
    QCOMPARE(selectedFolders(tree), (std::vector<std::string>{"Office", "Mail"}));
}

void PickersTest::folderImageIsTransparentWhereWhite()
{
    // Setup's own folder picture, one 16 x 16 image.
    const QIcon icon = folderIcon();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(16, 16)});

    // RGB32 carries no alpha, so the transparency found below can only come from
    // whiteToTransparent.
    QImage image(2, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(255, 255, 255));
    // One step off white in blue alone: only the exact colour may turn transparent, and this pixel
    // has to stay opaque.
    image.setPixel(1, 0, qRgb(255, 255, 254));
    const QImage out = whiteToTransparent(image);
    QCOMPARE(qAlpha(out.pixel(0, 0)), 0);
    QCOMPARE(out.pixel(1, 0), qRgba(255, 255, 254, 255));
}

// The branch column left of the items, as the template asks: lines between the
// items and at the root, and a button on each folder with folders below it.
void PickersTest::programsTreeDrawsLinesAndButtons()
{
    WizardFixture f;
    for (const char* folder : {"Accessories", "Office/Mail", "Zed"})
        fs::create_directories(f.temp.file("data/applications/") + folder);
    QVERIFY(f.start());
    f.goTo(5);
    auto* tree = f.wizard->findChild<QTreeWidget*>(QStringLiteral("programsTree"));
    QVERIFY(tree && tree->isVisible());
    // The viewport is grabbed, not the whole tree, because visualItemRect gives its rows in
    // viewport coordinates.
    const QImage drawn = tree->viewport()->grab().toImage();
    const QRgb base = tree->palette().color(QPalette::Base).rgb();
    // Pixels that are not the background in the branch cell left of an item.
    auto inked = [&](QTreeWidgetItem* item, int depth) {
        const QRect row = tree->visualItemRect(item);
        const int indent = tree->indentation();
        int count = 0;
        // The cell at a given depth is one indentation wide: with an indentation of 20, depth 1
        // covers x from 20 to 39.
        for (int x = depth * indent; x < (depth + 1) * indent; ++x)
            for (int y = row.top(); y <= row.bottom(); ++y)
                count += drawn.pixel(x, y) != base;
        return count;
    };
    QTreeWidgetItem* root = tree->topLevelItem(0);
    QCOMPARE(root->childCount(), 3);
    QVERIFY2(inked(root, 0) > 0, "no line or button at the root");
    QVERIFY2(inked(root->child(0), 1) > 0, "no line to a folder without sub-folders");
    QVERIFY2(inked(root->child(2), 1) > 0, "no line to the last folder");
    // A folder below a folder that is not the last has its parent's line beside it.
    root->child(1)->setExpanded(true);
    // Expanding moves the rows below, so the first picture no longer fits and a new one is taken.
    const QImage open = tree->viewport()->grab().toImage();
    const QRect mail = tree->visualItemRect(root->child(1)->child(0));
    int carried = 0;
    // Mail is at depth 2, so its own branch cell starts at twice the indentation. The cell
    // searched here is the one before it, where the line from Office down to Zed passes.
    for (int x = tree->indentation(); x < 2 * tree->indentation(); ++x)
        for (int y = mail.top(); y <= mail.bottom(); ++y)
            carried += open.pixel(x, y) != base;
    QVERIFY2(carried > 0, "the line past an open folder is missing");
}

QTEST_MAIN(PickersTest)
#include "pickers_test.moc"
