// The window's controls against a real service core: the tree and the log
// growing with the window, a log line's tooltip and scroll range, the finger
// button while its request runs, and "Setup SMTP POP3 Gateway" saving at once.

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QTimer>

#include "shell/dialogs/dialog_units.h"
#include "shell/window/log_list.h"
#include "shell/window/window_texts.h"
#include "store/store_keys.h"
#include "support/finger_responder.h"
#include "window/gateway_fixture.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

constexpr int kWait = 20000;  // ms: generous for a loaded 2-core machine

LogList& logOf(GatewayWindow& window)
{
    return *window.findChild<LogList*>(QStringLiteral("logList"));
}

}  // namespace

class WindowControlsTest : public QObject {
    Q_OBJECT
private slots:
    void aLineJustWiderThanTheLogScrollsAndShowsWholeAsTip();
    void theTreeAndTheLogGrowWithTheWindow();
    void theFingerButtonWaitsForItsRequest();
    void mailServerOkIsInTheStoreAtOnce();
};

void WindowControlsTest::aLineJustWiderThanTheLogScrollsAndShowsWholeAsTip()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    LogList& log = logOf(window);
    QScrollBar& bar = *log.horizontalScrollBar();
    // The shortest line whose text is wider than the list's view, by a pixel
    // or a few; it comes while the window is hidden, and shows it.
    const QFontMetrics metrics(log.font());
    QString line = "w";
    while (metrics.horizontalAdvance(line) <= log.contentsRect().width())
        line += "i";
    QVERIFY(!window.isVisible());
    gw.context->log(line.toStdString());
    QTRY_COMPARE_WITH_TIMEOUT(log.count(), 1, kWait);
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTRY_VERIFY_WITH_TIMEOUT(bar.isVisible() && bar.maximum() > 0, kWait);
    QCOMPARE(log.item(0)->toolTip(), line);
    // Scrolled to its end, the line's last pixel is in view.
    bar.setValue(bar.maximum());
    QVERIFY(log.visualItemRect(log.item(0)).right() <= log.viewport()->width());
}

void WindowControlsTest::theTreeAndTheLogGrowWithTheWindow()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    window.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    const DialogUnits units(window.font());
    const QSize least(units.x(200), units.y(262));
    QCOMPARE(window.size(), least);
    QCOMPARE(window.minimumSize(), least);
    QVERIFY(window.maximumWidth() > least.width() && window.maximumHeight() > least.height());
    auto* tree = window.findChild<QWidget*>(QStringLiteral("postboxTree"));
    auto* log = window.findChild<QWidget*>(QStringLiteral("logList"));
    auto* button = window.findChild<QWidget*>(QStringLiteral("fingerButton"));
    auto* billboard = window.findChild<QWidget*>(QStringLiteral("billboard"));
    const QRect tree0 = tree->geometry(), log0 = log->geometry(), button0 = button->geometry(),
                billboard0 = billboard->geometry();

    window.resize(least + QSize(120, 168));
    QTRY_COMPARE_WITH_TIMEOUT(window.size(), least + QSize(120, 168), kWait);
    QCOMPARE(billboard->geometry(), billboard0);
    QCOMPARE(tree->geometry(), tree0.adjusted(0, 0, 120, 128));
    QCOMPARE(button->geometry(), button0.translated(0, 128));
    QCOMPARE(log->geometry(), log0.adjusted(0, 128, 120, 168));
    QCOMPARE(log->geometry().bottom(), log0.bottom() + 168);

    // Never below the template's size.
    window.resize(least - QSize(50, 50));
    QTRY_COMPARE_WITH_TIMEOUT(window.size(), least, kWait);
    QCOMPARE(tree->geometry(), tree0);
    QCOMPARE(log->geometry(), log0);
}

void WindowControlsTest::theFingerButtonWaitsForItsRequest()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    FingerResponder responder(std::chrono::milliseconds(300));
    const std::string server = "127.0.0.1:" + std::to_string(responder.port());
    gw.context->setFingerTarget(server, "office");
    GatewayWindow& window = gw.start();
    window.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* button = window.findChild<QPushButton*>(QStringLiteral("fingerButton"));
    QVERIFY(button);
    LogList& log = logOf(window);
    const QString started = QString::fromStdString(texts::kLogRequestStarted + server);

    // A second press while the request runs starts nothing.
    QTest::mouseClick(button, Qt::LeftButton);
    QVERIFY(!button->isEnabled());
    QTRY_COMPARE_WITH_TIMEOUT(log.findItems(started, Qt::MatchExactly).size(), 1, kWait);
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(responder.finished(), 1, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kWait);
    QCOMPARE(responder.finished(), 1);
    QCOMPARE(log.findItems(started, Qt::MatchExactly).size(), 1);

    // Once it has ended, the button starts the next; a signal's requests
    // (two at once) still take their turns.
    QTest::mouseClick(button, Qt::LeftButton);
    window.fingerMailServer();
    window.fingerMailServer();
    QTRY_COMPARE_WITH_TIMEOUT(responder.finished(), 4, kWait);
    QCOMPARE(responder.mostOpenAtOnce(), 1);
    QCOMPARE(responder.queries(), std::vector<std::string>(4, "office\r\n"));
    QTRY_VERIFY_WITH_TIMEOUT(log.findItems("request answered", Qt::MatchExactly).size() == 4, kWait);
    QTRY_VERIFY_WITH_TIMEOUT(button->isEnabled(), kWait);
}

void WindowControlsTest::mailServerOkIsInTheStoreAtOnce()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    // Cancel changes nothing; OK writes both values before anything else happens.
    for (const bool ok : {false, true}) {
        auto* poll = new QTimer(&window);
        QObject::connect(poll, &QTimer::timeout, poll, [poll, ok] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            dialog->findChild<QLineEdit*>(QStringLiteral("mailServerEdit"))->setText("mail.new.example");
            dialog->findChild<QLineEdit*>(QStringLiteral("hostNameEdit"))->setText("new-account");
            QTest::mouseClick(dialog->findChild<QPushButton*>(ok ? QStringLiteral("okButton")
                                                                 : QStringLiteral("cancelButton")),
                              Qt::LeftButton);
            poll->deleteLater();
        });
        poll->start(10);
        window.setupMailServer();  // returns once the dialog has closed

        // What a gateway started after a kill -9 reads: the store file as it is now.
        auto store = ConfigStore::open(gw.folder.file("store.sqlite"));
        QVERIFY(store);
        auto post = store->openKey(keys::kPostKey);
        QVERIFY(post);
        const auto mailServer = post->readText(keys::kMailServer, 1024);
        const auto hostName = post->readText(keys::kHostName, 1024);
        QCOMPARE(mailServer == std::optional<std::string>("mail.new.example"), ok);
        QCOMPARE(hostName == std::optional<std::string>("new-account"), ok);
    }
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    WindowControlsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "window_controls_test.moc"
