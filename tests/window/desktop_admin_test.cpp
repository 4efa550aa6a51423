// The administration subcommands against the desktop gateway: a real window
// over a real service core, its control socket, and the subcommands' own
// client. The tree shows each change, the mail server settings take it,
// "Maintain Postboxes" makes a request wait (a while at most), and the
// shutdown saves what came in.

#include <QApplication>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <atomic>
#include <thread>

#include "shell/admin_client.h"
#include "shell/dialogs/mail_server_dialog.h"
#include "shell/window/desktop_admin.h"
#include "shell/window/tree_images.h"
#include "window/gateway_fixture.h"

using namespace postbox;
using namespace postbox::testing;
using namespace std::chrono_literals;

namespace {

constexpr int kWait = 20000;  // ms: generous for a loaded 2-core machine

// The tree's postboxes, the default marked with a star as its image marks it.
QStringList rootTexts(GatewayWindow& window, const QTreeWidget& tree)
{
    const qint64 defaultImage = window.treeImages().at(kImageDefaultPostbox).cacheKey();
    QStringList texts;
    for (int i = 0; i < tree.topLevelItemCount(); ++i) {
        const QTreeWidgetItem* root = tree.topLevelItem(i);
        texts << root->text(0) + (root->icon(0).cacheKey() == defaultImage ? "*" : "");
    }
    return texts;
}

QStringList childTexts(const QTreeWidget& tree, const QString& name)
{
    QStringList texts;
    for (int i = 0; i < tree.topLevelItemCount(); ++i)
        if (tree.topLevelItem(i)->text(0) == name)
            for (int c = 0; c < tree.topLevelItem(i)->childCount(); ++c)
                texts << tree.topLevelItem(i)->child(c)->text(0);
    return texts;
}

// notices, when given, gets what the gateway said while the request waited.
AdminReply ask(const std::string& socket, const std::string& subcommand, std::vector<std::string> arguments = {},
               std::vector<std::string>* notices = nullptr)
{
    std::string error;
    AdminRequest request;
    request.subcommand = subcommand;
    request.arguments = std::move(arguments);
    auto reply = askGateway(socket, request, error, [notices](const std::string& notice) {
        if (notices)
            notices->push_back(notice);
    });
    return reply ? *reply : AdminReply{-1, {}, error};
}

// The postboxes as the store holds them, the default marked with a star.
QStringList storedPostboxes(ConfigStore& store)
{
    GatewaySettings settings;
    PostboxDirectory directory;
    loadStore(store, settings, directory, StoreDefaults{}, nullptr, MissingValues::Leave);
    QStringList names;
    for (const auto& [key, postbox] : directory.postboxes())
        names << QString::fromStdString(postbox->name()) + (directory.isDefault(postbox.get()) ? "*" : "");
    return names;
}

// Runs fn on the window's thread every few milliseconds while a modal dialog is up, until it returns true.
void whileDialogOpen(QObject& owner, std::function<bool()> fn)
{
    auto* poll = new QTimer(&owner);
    QObject::connect(poll, &QTimer::timeout, poll, [poll, fn] {
        if (QApplication::activeModalWidget() != nullptr && fn())
            poll->deleteLater();
    });
    poll->start(10);
}

}  // namespace

class DesktopAdminTest : public QObject {
    Q_OBJECT
private slots:
    void eachChangeShowsInTheWindowAndIsSaved();
    void aRequestWaitsWhileMaintainPostboxesIsOpen_data();
    void aRequestWaitsWhileMaintainPostboxesIsOpen();
    void aRequestGivesUpWhenTheDialogStaysOpen();
};

void DesktopAdminTest::eachChangeShowsInTheWindowAndIsSaved()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    const std::string socket = controlSocketFor(gw.folder.file("store.sqlite"));
    DesktopAdministration admin(*gw.context, *gw.store, window, socket);
    QVERIFY2(admin.listening(), admin.problem().c_str());
    QCOMPARE(rootTexts(window, gw.tree()), QStringList({"anyone*"}));

    // Each step: the subcommand, its reply, and the tree after it.
    struct Step {
        std::string subcommand;
        std::vector<std::string> arguments;
        int status;
        std::string err;
        QStringList tree;
    };
    const std::vector<Step> steps = {
        {"add-postbox", {"wilma"}, 0, "", {"anyone*", "wilma"}},
        {"add-postbox", {"Wilma"}, 1, "postbox: Post Box Already Exists", {"anyone*", "wilma"}},
        {"set-default", {"wilma"}, 0, "", {"anyone", "wilma*"}},
        {"remove-postbox", {"wilma"}, 1, "postbox: Cannot delete default postbox. Change default and retry.",
         {"anyone", "wilma*"}},
        {"add-postbox", {"betty"}, 0, "", {"anyone", "betty", "wilma*"}},
        {"remove-postbox", {"anyone"}, 0, "", {"betty", "wilma*"}},
    };
    for (const auto& step : steps) {
        std::vector<std::string> notices;
        const AdminReply reply = ask(socket, step.subcommand, step.arguments, &notices);
        QVERIFY(notices.empty());  // nothing to wait for
        QCOMPARE(QString::fromStdString(reply.err), QString::fromStdString(step.err));
        QCOMPARE(reply.status, step.status);
        QTRY_COMPARE_WITH_TIMEOUT(rootTexts(window, gw.tree()), step.tree, kWait);
    }

    // A delivery to the added postbox lands in its branch.
    QCOMPARE(deliverMail(gw.smtpPort(), "carol@example.test", "wilma@office"), std::string("250 OK"));
    QTRY_COMPARE_WITH_TIMEOUT(childTexts(gw.tree(), "wilma"), QStringList({"<carol@example.test>"}), kWait);
    AdminReply listing = ask(socket, "postboxes");
    QCOMPARE(listing.out, std::string("betty 0\nwilma (default) 1\n"));

    // The mail server dialog opens with what the subcommand set.
    QCOMPARE(ask(socket, "mail-server", {"mail.example.test", "office"}).status, 0);
    {
        MailServerDialog dialog(*gw.context, &window);
        QCOMPARE(dialog.findChild<QLineEdit*>("mailServerEdit")->text(), QString("mail.example.test"));
        QCOMPARE(dialog.findChild<QLineEdit*>("hostNameEdit")->text(), QString("office"));
    }

    QSignalSpy stopped(&window, &GatewayWindow::gatewayStopped);
    window.requestShutdown();
    // The socket closes as the shutdown begins, before the last save.
    QVERIFY(!gatewayAnswers(socket));
    QVERIFY(stopped.wait(kWait));
    QCOMPARE(stopped.at(0).at(0).toInt(), 0);
    QCOMPARE(storedPostboxes(*gw.store), QStringList({"betty", "wilma*"}));
}

void DesktopAdminTest::aRequestWaitsWhileMaintainPostboxesIsOpen_data()
{
    QTest::addColumn<bool>("shutdown");
    QTest::newRow("the dialog is closed") << false;
    QTest::newRow("the shutdown closes the dialog") << true;
}

void DesktopAdminTest::aRequestWaitsWhileMaintainPostboxesIsOpen()
{
    QFETCH(bool, shutdown);
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    const std::string socket = controlSocketFor(gw.folder.file("store.sqlite"));
    DesktopAdministration admin(*gw.context, *gw.store, window, socket);
    QVERIFY(admin.listening());
    QSignalSpy stopped(&window, &GatewayWindow::gatewayStopped);

    AdminReply reply;
    std::vector<std::string> notices;
    std::atomic<bool> answered = false;
    std::thread client;
    bool sawWaiting = false;
    whileDialogOpen(window, [&] {
        if (!client.joinable())
            client = std::thread([&] {
                reply = ask(socket, "add-postbox", {"wilma"}, &notices);
                answered = true;
            });
        if (window.maintenanceGate().waiting() != 1)
            return false;
        // Waiting, with nothing done yet.
        sawWaiting = !answered && !rootTexts(window, gw.tree()).contains("wilma");
        if (shutdown)
            window.requestShutdown();
        else
            QApplication::activeModalWidget()->close();
        return true;
    });
    window.maintainPostboxes();  // returns once the dialog has been closed
    QVERIFY(sawWaiting);
    if (shutdown) {
        QVERIFY(stopped.count() == 1 || stopped.wait(kWait));
        QCOMPARE(stopped.at(0).at(0).toInt(), 0);
    }
    client.join();
    QCOMPARE(reply.err, std::string());
    QCOMPARE(reply.status, 0);
    // The client was told what it waited for, ahead of the reply.
    QCOMPARE(notices, std::vector<std::string>{kMaintenanceOpenWaiting});
    if (shutdown)
        QVERIFY(storedPostboxes(*gw.store).contains("wilma"));
    else
        QTRY_VERIFY_WITH_TIMEOUT(rootTexts(window, gw.tree()).contains("wilma"), kWait);
}

void DesktopAdminTest::aRequestGivesUpWhenTheDialogStaysOpen()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    GatewayWindow& window = gw.start();
    const std::string socket = controlSocketFor(gw.folder.file("store.sqlite"));
    DesktopAdministration admin(*gw.context, *gw.store, window, socket, 50ms);
    QVERIFY(admin.listening());

    AdminReply reply;
    std::atomic<bool> answered = false;
    std::thread client;
    whileDialogOpen(window, [&] {
        if (!client.joinable())
            client = std::thread([&] {
                reply = ask(socket, "add-postbox", {"wilma"});
                answered = true;
            });
        if (!answered)
            return false;
        QApplication::activeModalWidget()->close();
        return true;
    });
    window.maintainPostboxes();
    client.join();
    QCOMPARE(reply.status, 1);
    QCOMPARE(reply.err, std::string(kMaintenanceOpenRefused));
    // Nothing is carried out later, once the dialog has closed.
    QCOMPARE(ask(socket, "postboxes").out.find("wilma"), std::string::npos);
    QVERIFY(!storedPostboxes(*gw.store).contains("wilma"));
}

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    DesktopAdminTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "desktop_admin_test.moc"
