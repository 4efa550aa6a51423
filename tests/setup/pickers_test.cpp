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

class PickersTest : public QObject {
    Q_OBJECT
private slots:
    void browseReplacesTheFolderOnlyWhenOneIsChosen();
    void programsTreeShowsTheApplicationsFolders();
    void selectionNamesTheFoldersBelowTheRoot();
    void folderImageIsTransparentWhereWhite();
};

void PickersTest::browseReplacesTheFolderOnlyWhenOneIsChosen()
{
    WizardFixture f;
    QVERIFY(f.start());
    f.goTo(4);
    const QString chosen = QString::fromStdString(f.temp.file("chosen folder"));
    QVERIFY(QDir().mkpath(chosen));
    const QString before = f.edit("installFolderEdit")->text();

    QString title;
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
        QMetaObject::invokeMethod(dialog, "accept");
    });
    f.click("browseButton");
    QCOMPARE(f.edit("installFolderEdit")->text(), chosen);
    // The settings take it only when Next leaves the page.
    QCOMPARE(QString::fromStdString(f.wizard->settings().installFolder), before);
    f.click("nextButton");
    QCOMPARE(QString::fromStdString(f.wizard->settings().installFolder), chosen);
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
    QCOMPARE(children, (QStringList{"Accessories", "games", "Office", "Unknown"}));
    QTreeWidgetItem* office = root->child(2);
    QVERIFY(!office->isExpanded());
    QCOMPARE(office->child(0)->text(0), QStringLiteral("Mail"));
    QCOMPARE(office->child(0)->child(0)->text(0), QStringLiteral("Deep"));

    QTreeWidget none;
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
    QCOMPARE(selectedFolders(tree), std::vector<std::string>{});
    root->setSelected(false);
    root->child(0)->child(0)->setSelected(true);
    QCOMPARE(selectedFolders(tree), (std::vector<std::string>{"Office", "Mail"}));
}

void PickersTest::folderImageIsTransparentWhereWhite()
{
    // Setup's own folder picture, one 16 x 16 image.
    const QIcon icon = folderIcon();
    QVERIFY(!icon.isNull());
    QCOMPARE(icon.availableSizes(), QList<QSize>{QSize(16, 16)});

    QImage image(2, 1, QImage::Format_RGB32);
    image.setPixel(0, 0, qRgb(255, 255, 255));
    image.setPixel(1, 0, qRgb(255, 255, 254));
    const QImage out = whiteToTransparent(image);
    QCOMPARE(qAlpha(out.pixel(0, 0)), 0);
    QCOMPARE(out.pixel(1, 0), qRgba(255, 255, 254, 255));
}

QTEST_MAIN(PickersTest)
#include "pickers_test.moc"
