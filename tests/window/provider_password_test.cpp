// The finger button with a "Mail Server" that names a collection: the
// password is asked for first, on the window's thread, in a dialog of its own;
// Cancel starts nothing, OK starts the request with the password given, and a
// known password is not asked for again. Finger and ETRN never ask.

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>

#include "shell/dialogs/provider_password_dialog.h"
#include "shell/window/log_list.h"
#include "support/line_client.h"
#include "window/gateway_fixture.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

constexpr int kWait = 20000;

// Handles the next modal dialog with step once it is up; records whether one came.
class NextDialog {
public:
    NextDialog(QObject& owner, std::function<void(QDialog&)> step) : poll_(new QTimer(&owner))
    {
        QObject::connect(poll_, &QTimer::timeout, poll_, [this, step] {
            auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
            if (dialog == nullptr || seen_)
                return;
            seen_ = true;
            className_ = dialog->metaObject()->className();
            step(*dialog);
        });
        poll_->start(10);
    }
    ~NextDialog() { delete poll_; }
    bool seen() const { return seen_; }
    QString className() const { return className_; }

private:
    QTimer* poll_;
    bool seen_ = false;
    QString className_;
};

void click(QDialog& dialog, const char* name)
{
    dialog.findChild<QPushButton*>(QString::fromLatin1(name))->click();
}

int collecting(GatewayWindow& window, const QString& host)
{
    auto* log = window.findChild<LogList*>(QStringLiteral("logList"));
    return static_cast<int>(log->findItems(QStringLiteral("Collecting from ") + host, Qt::MatchStartsWith).size());
}

}  // namespace

class ProviderPasswordTest : public QObject {
    Q_OBJECT
private slots:
    void aCollectionAsksForThePasswordOnce();
    void fingerAndEtrnNeverAsk();
};

void ProviderPasswordTest::aCollectionAsksForThePasswordOnce()
{
    GatewayFixture gw;
    QVERIFY(gw.loaded);
    const std::string server = "imaps://127.0.0.1:" + std::to_string(freePort());
    gw.context->setFingerTarget(server, "office");
    GatewayWindow& window = gw.start();
    window.openWindow();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto* button = window.findChild<QPushButton*>(QStringLiteral("fingerButton"));

    QString prompt;
    bool masked = false, rememberedByDefault = false;
    {
        NextDialog cancel(window, [&](QDialog& dialog) {
            prompt = dialog.findChild<QLabel*>(QStringLiteral("passwordPrompt"))->text();
            masked = dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->echoMode() == QLineEdit::Password;
            rememberedByDefault = dialog.findChild<QCheckBox*>(QStringLiteral("rememberCheck"))->isChecked();
            click(dialog, "cancelButton");
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(cancel.seen(), kWait);
        QCOMPARE(cancel.className(), QStringLiteral("postbox::ProviderPasswordDialog"));
    }
    QCOMPARE(prompt, QStringLiteral("Password for office at 127.0.0.1"));
    QVERIFY(masked);
    QVERIFY(rememberedByDefault);
    QVERIFY(gw.context->providerCredentials().password.empty());

    {
        NextDialog give(window, [](QDialog& dialog) {
            auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit"));
            click(dialog, "okButton");  // empty: refused, the dialog stays
            QVERIFY(dialog.isVisible());
            field->setText(QStringLiteral("typed once"));
            dialog.findChild<QCheckBox*>(QStringLiteral("rememberCheck"))->setChecked(false);
            click(dialog, "okButton");
        });
        QTest::mouseClick(button, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(give.seen(), kWait);
    }
    // The request after Cancel never ran: this is the first collection.
    QTRY_COMPARE_WITH_TIMEOUT(collecting(window, QStringLiteral("127.0.0.1")), 1, kWait);
    const ProviderCredentials credentials = gw.context->providerCredentials();
    QCOMPARE(credentials.password, std::string("typed once"));
    QVERIFY(!credentials.rememberPassword);

    // The password is known now: the next click starts the request at once.
    NextDialog none(window, [](QDialog& dialog) { dialog.reject(); });
    QTest::mouseClick(button, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(collecting(window, QStringLiteral("127.0.0.1")), 2, kWait);
    QVERIFY(!none.seen());
}

void ProviderPasswordTest::fingerAndEtrnNeverAsk()
{
    ServerContext context;
    struct Case {
        const char* mailServer;
        bool asks;
    };
    const Case cases[] = {
        {"mail.provider.example", false},
        {"etrn://mx.provider.example", false},
        {"imaps://bad:port", false},  // unusable: the request logs why
        {"imaps://imap.provider.example/Office", true},
        {"pop3://127.0.0.1?tls=none", true},
    };
    for (const Case& c : cases) {
        context.setFingerTarget(c.mailServer, "office");
        const auto wanted = providerPasswordNeeded(context);
        QCOMPARE(wanted.has_value(), c.asks);
        if (wanted)
            QCOMPARE(wanted->account, std::string("office"));
    }
    context.setFingerTarget("pop3s://pop.provider.example", "office");
    QCOMPARE(providerPasswordNeeded(context)->host, std::string("pop.provider.example"));
    context.setProviderPassword("known", true);
    QVERIFY(!providerPasswordNeeded(context));
}

QTEST_MAIN(ProviderPasswordTest)
#include "provider_password_test.moc"
