// The gateway's window against a real service core: the tree of postboxes, the
// notifications from real SMTP and POP3 sessions, the log, hiding, the finger
// button and the ways the gateway shuts down.

#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QMenuBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <thread>

#include "shell/window/log_list.h"
#include "shell/window/window_texts.h"
#include "store/store_keys.h"
#include "window/gateway_fixture.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

constexpr int kWait = 20000;  // ms: generous for a loaded 2-core machine

QStringList childTexts(const QTreeWidgetItem* root)
{
    QStringList texts;
    for (int i = 0; root && i < root->childCount(); ++i)
        texts << root->child(i)->text(0);
    return texts;
}

QStringList rootTexts(const QTreeWidget& tree)
{
    QStringList texts;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        texts << tree.topLevelItem(i)->text(0);
    return texts;
}

QTreeWidgetItem* rootNamed(const QTreeWidget& tree, const QString& name)
{
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (tree.topLevelItem(i)->text(0) == name)
            return tree.topLevelItem(i);
    return nullptr;
}

// What a branch must show: the senders not deleted, in the reverse of list order.
QStringList expectedChildren(ServerContext& context, const Postbox& postbox)
{
    DirectoryGuard guard(context);
    QStringList texts;
    for (const auto& entry : postbox.entries())
        if (entry.state != MailEntryState::Deleted)
            texts.prepend(QString::fromStdString(entry.sender));
    return texts;
}

LogList& logOf(GatewayWindow& window)
{
    return *window.findChild<LogList*>(QStringLiteral("logList"));
}

// Rejects the next modal dialog as soon as it is up.
void rejectNextDialog(QObject& owner)
{
    auto* poll = new QTimer(&owner);
    QObject::connect(poll, &QTimer::timeout, poll, [poll] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            dialog->reject();
            poll->deleteLater();
        }
    });
    poll->start(10);
}

// Presses the key in the next modal dialog as soon as it is up.
void pressInNextDialog(QObject& owner, Qt::Key key)
{
    auto* poll = new QTimer(&owner);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, key] {
        if (auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
            QTest::keyClick(target, key);
            poll->deleteLater();
        }
    });
    poll->start(10);
}

// Links a message into the postbox as a delivery does before its flush: the
// notice that it was added comes only later.
std::uint64_t linkMessage(GatewayFixture& gw, Postbox& postbox, const std::string& sender)
{
    DirectoryGuard guard(*gw.context);
    postbox.addEntry(sender, gw.folder.file(sender + ".pof"), 0);
    return postbox.entries().front().id;
}

}  // namespace

class GatewayWindowTest : public QObject {
    Q_OBJECT
private slots:
    void branchesShowEveryPostboxAndItsMessages();
    void deliveryAndPop3SessionUpdateTheTree();
    void deliveriesSideBySideShowEachSender();
    void notificationsForARemovedPostboxChangeNothing();
    void aMessageLinkedBeforeARebuildShowsOnce_data();
    void aMessageLinkedBeforeARebuildShowsOnce();
    void aMessageGoneBeforeItsNoticeLeavesNoChild();
    void longSendersScrollSidewaysAndAreNotCut();
    void thePicturesFillTheirControls();
    void logLinesShowTheWindowAndTheExtentNeverNarrows();
    void escapeAndCloseBoxHideWhileTheServersServe();
    void shutdownClosesAnOpenDialogFirst();
    void withoutTrayTheWindowOffersTheCommands_data();
    void withoutTrayTheWindowOffersTheCommands();
};

void GatewayWindowTest::branchesShowEveryPostboxAndItsMessages()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    // Entries oldest first; the list holds the newest first.
    gw.addPostbox("zed");
    auto alpha = gw.addPostbox("Alpha", {{"a1"},
                                         {"a2", MailEntryState::MarkedDeleted},
                                         {"a3", MailEntryState::Deleted},
                                         {"a4"}});
    gw.addPostbox("beta", {{"b1", MailEntryState::Deleted}, {"b2", MailEntryState::Deleted}});
    GatewayWindow& window = gw.start();
    QVERIFY(!window.isVisible());
    const QList<QIcon>& images = window.treeImages();
    QVERIFY2(images.size() >= 3, "the tree's images come from bitmap 100");

    struct Expected {
        QString name;
        int image;
        QStringList children;
    };
    const QList<Expected> expected = {
        {"Alpha", 1, {"a1", "a2", "a4"}},  // reverse list order; Deleted hidden, MarkedDeleted shown
        {"anyone", 0, {}},                  // the default postbox
        {"beta", 1, {}},                    // every entry Deleted
        {"zed", 1, {}},
    };
    auto check = [&] {
        QTreeWidget& tree = gw.tree();
        QCOMPARE(tree.topLevelItemCount(), expected.size());
        for (int i = 0; i < expected.size(); ++i) {
            const QTreeWidgetItem* root = tree.topLevelItem(i);
            QCOMPARE(root->text(0), expected[i].name);
            QVERIFY2(root->isExpanded(), qPrintable(expected[i].name));
            QCOMPARE(root->icon(0).cacheKey(), images[expected[i].image].cacheKey());
            QCOMPARE(childTexts(root), expected[i].children);
            for (int c = 0; c < root->childCount(); ++c)
                QCOMPARE(root->child(c)->icon(0).cacheKey(), images[2].cacheKey());
        }
    };
    check();
    // A rebuilt branch goes back to its sorted place, the first, not to the end.
    gw.context->notify(NotifyPostboxChanged, alpha);
    gw.context->drainNotifications(window);
    QCOMPARE(static_cast<QTreeWidgetItem*>(alpha->treeItem), gw.tree().topLevelItem(0));
    check();
}

void GatewayWindowTest::deliveryAndPop3SessionUpdateTheTree()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    auto fred = gw.addPostbox("fred", {{"first@example.test"}, {"second@example.test"}});
    gw.start();
    QCOMPARE(childTexts(rootNamed(gw.tree(), "fred")),
             (QStringList{"first@example.test", "second@example.test"}));

    // A message delivered later comes first in its branch.
    QCOMPARE(deliverMail(gw.smtpPort(), "carol@example.test", "fred@office"), std::string("250 OK"));
    QString sender;
    {
        DirectoryGuard guard(*gw.context);
        QCOMPARE(fred->entries().size(), 3u);
        sender = QString::fromStdString(fred->entries().front().sender);
    }
    QVERIFY(sender.contains("carol@example.test"));
    QTRY_COMPARE_WITH_TIMEOUT(childTexts(rootNamed(gw.tree(), "fred")),
                              (QStringList{sender, "first@example.test", "second@example.test"}), kWait);
    QVERIFY(rootNamed(gw.tree(), "fred")->isExpanded());

    // The end of a POP3 session rebuilds the branch: "second" (message 2) goes,
    // and the rebuilt branch shows the newest message last.
    LineClient pop3;
    QVERIFY(!pop3.connect(gw.pop3Port()).empty());
    QVERIFY(pop3.command("USER fred").value_or("").starts_with("+OK"));
    QVERIFY(pop3.command("PASS anything").value_or("").starts_with("+OK"));
    QVERIFY(pop3.command("DELE 2").value_or("").starts_with("+OK"));
    QVERIFY(pop3.command("QUIT").value_or("").starts_with("+OK"));
    QTRY_COMPARE_WITH_TIMEOUT(childTexts(rootNamed(gw.tree(), "fred")), (QStringList{"first@example.test", sender}),
                              kWait);
    QCOMPARE(childTexts(rootNamed(gw.tree(), "fred")), expectedChildren(*gw.context, *fred));
}

void GatewayWindowTest::deliveriesSideBySideShowEachSender()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    auto fred = gw.addPostbox("fred");
    GatewayWindow& window = gw.start();
    // Two sessions link their messages before the window handles either
    // notification: each shows its own sender, not the newest entry twice.
    {
        DirectoryGuard guard(*gw.context);
        fred->addEntry("<one@example.test>", gw.folder.file("1.pof"), 0);
        fred->addEntry("<two@example.test>", gw.folder.file("2.pof"), 0);
    }
    gw.context->notify(NotifyMailAdded, fred, "<one@example.test>");
    gw.context->notify(NotifyMailAdded, fred, "<two@example.test>");
    gw.context->drainNotifications(window);
    QCOMPARE(childTexts(rootNamed(gw.tree(), "fred")), (QStringList{"<two@example.test>", "<one@example.test>"}));
}

void GatewayWindowTest::notificationsForARemovedPostboxChangeNothing()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    auto gone = gw.addPostbox("gone");
    GatewayWindow& window = gw.start();
    QVERIFY(rootNamed(gw.tree(), "gone"));
    {
        DirectoryGuard guard(*gw.context);
        QVERIFY(guard->removePostbox(gone.get()));
    }
    // The tree is rebuilt after the maintenance dialog; the removed postbox still
    // names its old, now deleted, tree item.
    rejectNextDialog(window);
    window.maintainPostboxes();
    QCOMPARE(rootTexts(gw.tree()), QStringList{"anyone"});
    gone->addEntry("late@example.test", gw.folder.file("late.pof"), 0);
    gw.context->notify(NotifyMailAdded, gone, "late@example.test");
    gw.context->notify(NotifyPostboxChanged, gone);
    gw.context->drainNotifications(window);
    QCOMPARE(rootTexts(gw.tree()), QStringList{"anyone"});
    QCOMPARE(childTexts(rootNamed(gw.tree(), "anyone")), QStringList{});
}

// A delivery links its message under the directory lock, flushes outside it,
// and only then posts that the message was added. A rebuild in that gap shows
// the message already; the late notice must not show it again.
void GatewayWindowTest::aMessageLinkedBeforeARebuildShowsOnce_data()
{
    QTest::addColumn<QString>("rebuild");
    QTest::newRow("maintenance dialog, Escape") << "Escape";
    QTest::newRow("maintenance dialog, OK") << "Enter";
    QTest::newRow("POP3 session ends") << "pop3";
}

void GatewayWindowTest::aMessageLinkedBeforeARebuildShowsOnce()
{
    QFETCH(QString, rebuild);
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    auto fred = gw.addPostbox("fred", {{"<old@example.test>"}});
    GatewayWindow& window = gw.start();
    linkMessage(gw, *fred, "<new@example.test>");

    if (rebuild == "pop3") {
        // The session's end posts that the postbox changed, before the delivery's notice.
        LineClient pop3;
        QVERIFY(!pop3.connect(gw.pop3Port()).empty());
        QVERIFY(pop3.command("USER fred").value_or("").starts_with("+OK"));
        QVERIFY(pop3.command("PASS anything").value_or("").starts_with("+OK"));
        QVERIFY(pop3.command("QUIT").value_or("").starts_with("+OK"));
        gw.context->notify(NotifyMailAdded, fred, "<new@example.test>");
    } else {
        pressInNextDialog(window, rebuild == "Escape" ? Qt::Key_Escape : Qt::Key_Return);
        window.maintainPostboxes();  // the tree is built again once it closes, the newest last
        QCOMPARE(childTexts(rootNamed(gw.tree(), "fred")), (QStringList{"<old@example.test>", "<new@example.test>"}));
        gw.context->notify(NotifyMailAdded, fred, "<new@example.test>");
    }
    gw.context->drainNotifications(window);
    QCOMPARE(childTexts(rootNamed(gw.tree(), "fred")), (QStringList{"<old@example.test>", "<new@example.test>"}));
    QCOMPARE(childTexts(rootNamed(gw.tree(), "fred")), expectedChildren(*gw.context, *fred));
}

// A message taken back after a failed flush, or deleted, before its notice was
// handled: the next notice for the postbox leaves no child for it.
void GatewayWindowTest::aMessageGoneBeforeItsNoticeLeavesNoChild()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    auto fred = gw.addPostbox("fred", {{"<old@example.test>"}});
    GatewayWindow& window = gw.start();
    const QStringList old{"<old@example.test>"};
    auto shown = [&] { return childTexts(rootNamed(gw.tree(), "fred")); };
    auto handle = [&](int code) {
        gw.context->notify(code, fred, "<other@example.test>");
        gw.context->drainNotifications(window);
    };

    // Shown by a rebuild in the gap (the newest last), then taken out of the
    // list again: the notice the taking back posts, or another delivery's,
    // takes its child away.
    for (int code : {NotifyPostboxChanged, NotifyMailAdded}) {
        linkMessage(gw, *fred, "<back@example.test>");
        handle(NotifyPostboxChanged);
        QCOMPARE(shown(), (QStringList{"<old@example.test>", "<back@example.test>"}));
        {
            DirectoryGuard guard(*gw.context);
            fred->entries().pop_front();
        }
        handle(code);
        QCOMPARE(shown(), old);
    }

    // Linked and marked Deleted (a session held the postbox) before the notice came.
    const std::uint64_t id = linkMessage(gw, *fred, "<gone@example.test>");
    {
        DirectoryGuard guard(*gw.context);
        QCOMPARE(fred->entries().front().id, id);
        fred->entries().front().state = MailEntryState::Deleted;
    }
    handle(NotifyMailAdded);
    QCOMPARE(shown(), old);

    // Two messages from one sender are two children; one of them going leaves the other.
    linkMessage(gw, *fred, "<twice@example.test>");
    linkMessage(gw, *fred, "<twice@example.test>");
    handle(NotifyMailAdded);
    handle(NotifyMailAdded);
    QCOMPARE(shown(), (QStringList{"<twice@example.test>", "<twice@example.test>", "<old@example.test>"}));
    {
        DirectoryGuard guard(*gw.context);
        fred->entries().front().state = MailEntryState::Deleted;
    }
    handle(NotifyMailAdded);
    QCOMPARE(shown(), (QStringList{"<twice@example.test>", "<old@example.test>"}));
}

void GatewayWindowTest::longSendersScrollSidewaysAndAreNotCut()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    const std::string longSender = "<" + std::string(120, 'x') + "@example.test>";
    auto fred = gw.addPostbox("fred", {{"<short@example.test>"}});
    GatewayWindow& window = gw.start();
    window.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTreeWidget& tree = gw.tree();
    QScrollBar& bar = *tree.horizontalScrollBar();
    QCOMPARE(bar.maximum(), 0);  // every line fits

    linkMessage(gw, *fred, longSender);
    gw.context->notify(NotifyMailAdded, fred, longSender);
    gw.context->drainNotifications(window);
    QTreeWidgetItem* child = rootNamed(tree, "fred")->child(0);
    QCOMPARE(child->text(0), QString::fromStdString(longSender));
    // The line's column holds the whole text, and the tree scrolls to its end.
    const int textWidth = tree.fontMetrics().horizontalAdvance(child->text(0));
    QTRY_VERIFY_WITH_TIMEOUT(tree.visualItemRect(child).width() >= textWidth, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(bar.maximum() > 0, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(bar.isVisible(), kWait);
    QVERIFY(bar.maximum() + tree.viewport()->width() >= tree.visualItemRect(child).right());
}

// The banners fill the billboard inside its frame, and the backdrop the tree's
// view, at the sizes the window's font gives them here: no white band beside
// or below a picture.
void GatewayWindowTest::thePicturesFillTheirControls()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    window.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* billboard = window.findChild<QWidget*>(QStringLiteral("billboard"));
    QVERIFY(billboard);
    const QSize inner = billboard->rect().adjusted(2, 2, -2, -2).size();
    for (int banner : {111, 112, 113})
        QCOMPARE(QImage(QStringLiteral(":/bitmaps/%1.bmp").arg(banner)).size(), inner);
    QTreeWidget& tree = gw.tree();
    QVERIFY(!tree.horizontalScrollBar()->isVisible() && !tree.verticalScrollBar()->isVisible());
    QCOMPARE(QImage(QStringLiteral(":/bitmaps/117.bmp")).size(), tree.viewport()->size());
}

void GatewayWindowTest::logLinesShowTheWindowAndTheExtentNeverNarrows()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    LogList& log = logOf(window);
    QScrollBar& bar = *log.horizontalScrollBar();

    // A hidden window is shown by a log line; the line is the last and selected.
    QVERIFY(!window.isVisible());
    gw.context->log("short");
    QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), kWait);
    QCOMPARE(log.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(log.currentRow(), 0, kWait);
    QTRY_COMPARE_WITH_TIMEOUT(bar.maximum(), 0, kWait);

    // A visible window is left as it is.
    window.move(window.pos() + QPoint(7, 5));
    const QRect where = window.geometry();
    const QString wide = QString("wide line ").repeated(40);
    gw.context->log(wide.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(log.count(), 2, kWait);
    QCOMPARE(window.geometry(), where);
    QTRY_COMPARE_WITH_TIMEOUT(log.currentRow(), 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(bar.maximum() > 0, kWait);
    // What the list scrolls over: its view and the range beyond it.
    auto scrolledWidth = [&] { return bar.maximum() + log.viewport()->width(); };
    const int widest = scrolledWidth();
    QVERIFY(log.horizontalExtent() >= widest);

    // A shorter line does not narrow the range, nor does dropping the widest line
    // once the list holds its most lines: only the newest are kept.
    for (int i = 0; i < LogList::kMaxLines; ++i)
        gw.context->log("line " + std::to_string(i));
    QTRY_COMPARE_WITH_TIMEOUT(log.item(log.count() - 1)->text(), QString("line %1").arg(LogList::kMaxLines - 1),
                              kWait);
    QCOMPARE(log.count(), LogList::kMaxLines);
    QCOMPARE(log.item(0)->text(), QString("line 0"));
    QTRY_COMPARE_WITH_TIMEOUT(log.currentRow(), LogList::kMaxLines - 1, kWait);
    QVERIFY(log.viewport()->rect().intersects(log.visualItemRect(log.currentItem())));  // scrolled into view
    log.doItemsLayout();
    QCOMPARE(scrolledWidth(), widest);
}

void GatewayWindowTest::escapeAndCloseBoxHideWhileTheServersServe()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    QSignalSpy stopped(&window, &GatewayWindow::gatewayStopped);
    using Hide = std::function<void()>;
    const QList<std::pair<const char*, Hide>> ways = {
        {"Escape", [&] { QTest::keyClick(&logOf(window), Qt::Key_Escape); }},
        {"close box", [&] { window.close(); }},
    };
    for (const auto& [name, hide] : ways) {
        window.openWindow();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        hide();
        QVERIFY2(!window.isVisible(), name);
        // The servers keep serving.
        QCOMPARE(deliverMail(gw.smtpPort(), "x@example.test", "anyone@office"), std::string("250 OK"));
        LineClient pop3;
        QVERIFY2(pop3.connect(gw.pop3Port()).starts_with("+OK"), name);
        pop3.command("QUIT");
        // The session's log lines bring the window up again.
        QTRY_VERIFY_WITH_TIMEOUT(window.isVisible(), kWait);
    }
    QCOMPARE(stopped.count(), 0);
}

void GatewayWindowTest::shutdownClosesAnOpenDialogFirst()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    QSignalSpy stopped(&window, &GatewayWindow::gatewayStopped);
    const std::uint32_t nextMailFile = gw.context->settings().nextMailFile;

    // While the maintenance dialog is open (holding the directory lock), a
    // delivery sends DATA and its session waits for the lock; then the shutdown
    // is asked for, as SIGTERM does. A session still between commands would
    // rightly be told "421 Service closing" instead.
    std::string reply;
    std::atomic<bool> dataSent = false;
    std::thread delivery;
    auto* poll = new QTimer(&window);
    QObject::connect(poll, &QTimer::timeout, &window, [&] {
        if (QApplication::activeModalWidget() == nullptr)
            return;
        if (!delivery.joinable()) {
            delivery = std::thread([&] {
                LineClient client;
                if (client.connect(gw.smtpPort()).empty())
                    return;
                client.command("HELO tester");
                client.command("MAIL FROM:<late@example.test>");
                client.command("RCPT TO:<anyone@office>");
                client.send("DATA\r\n");
                dataSent = true;
                client.readLine();
                client.send("Subject: late\r\n\r\nhello\r\n.\r\n");
                reply = client.readLine().value_or(std::string());
            });
        } else if (dataSent && countWaitingOnFutex(threadsNamed(kWorkerName)) == 1) {
            poll->stop();
            window.requestShutdown();
        }
    });
    poll->start(10);
    window.maintainPostboxes();  // returns once the dialog has been closed
    QVERIFY(stopped.count() == 1 || stopped.wait(kWait));
    QCOMPARE(stopped.at(0).at(0).toInt(), 0);
    delivery.join();
    QCOMPARE(reply, std::string("250 OK"));
    // The settings saved by the shutdown count the message taken meanwhile.
    auto post = gw.store->openKey(keys::kPostKey);
    QVERIFY(post);
    QCOMPARE(post->readNumber(keys::kNextMailFile), std::optional<std::uint32_t>(nextMailFile + 1));
}

void GatewayWindowTest::withoutTrayTheWindowOffersTheCommands_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("menu") << "menu";
    QTest::newRow("Enter") << "Enter";
}

void GatewayWindowTest::withoutTrayTheWindowOffersTheCommands()
{
    QFETCH(QString, how);
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    QSignalSpy stopped(&window, &GatewayWindow::gatewayStopped);
    window.addTrayIcon();  // the offscreen platform has no tray
    QVERIFY(!window.hasTray());
    QVERIFY(window.isVisible());
    auto* bar = window.findChild<QMenuBar*>();
    QVERIFY(bar);
    QCOMPARE(bar->actions().size(), 1);
    QMenu* menu = bar->actions().at(0)->menu();
    QStringList texts;
    for (QAction* action : menu->actions())
        texts << action->text();
    // A separator sets Shutdown apart.
    QCOMPARE(texts, (QStringList{texts::kCommandOpen, texts::kCommandMaintain, texts::kCommandMailServer,
                                 texts::kCommandProviders, QString(), texts::kCommandShutdown}));
    QVERIFY(menu->actions().at(4)->isSeparator());
    // Escape can no longer make the window unreachable.
    QTest::keyClick(&window, Qt::Key_Escape);
    QVERIFY(window.isVisible());

    if (how == "menu")
        menu->actions().constLast()->trigger();  // Shutdown
    else
        QTest::keyClick(&logOf(window), Qt::Key_Return);  // passed on to the window
    QVERIFY(stopped.wait(kWait));
    QCOMPARE(stopped.at(0).at(0).toInt(), 0);
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    GatewayWindowTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "gateway_window_test.moc"
