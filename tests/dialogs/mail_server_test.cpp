// "Setup SMTP POP3 Gateway": the two finger settings in memory.

#include <QLineEdit>
#include <QTest>

#include "core/server_context.h"
#include "modal_driver.h"
#include "shell/dialogs/mail_server_dialog.h"
#include "store/settings.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

using Target = std::pair<std::string, std::string>;

// Finds a line edit by its object name. The result is null when there is none, and the tests use
// it unchecked, so the names given here must match those the dialog sets.
QLineEdit* field(QWidget* dialog, const char* name)
{
    return dialog->findChild<QLineEdit*>(QString::fromLatin1(name));
}

}  // namespace

// Each test builds its own ServerContext and compares its finger target after the dialog has been
// used. kBefore has a leading space in one value and a trailing space in the other, so trimming on
// the way in or out would show up as a difference.
class MailServerTest : public QObject {
    Q_OBJECT
    const Target kBefore{" mail.provider.example", "office "};

private slots:
    void opensWithTheCurrentValues()
    {
        ServerContext context;
        context.setFingerTarget(kBefore.first, kBefore.second);
        MailServerDialog dialog(context);
        QCOMPARE(field(&dialog, "mailServerEdit")->text(), QString(" mail.provider.example"));
        QCOMPARE(field(&dialog, "hostNameEdit")->text(), QString("office "));
    }

    void anEmptyFieldSelectsTheHostName_data()
    {
        QTest::addColumn<QString>("mailServer");
        QTest::addColumn<QString>("hostName");
        // The host name is also the expected selection: "account" must be selected in full, and an
        // empty field has an empty selection.
        QTest::newRow("mail server empty") << "" << "account";
        QTest::newRow("host name empty") << "mail.example" << "";
        QTest::newRow("both empty") << "" << "";
    }
    void anEmptyFieldSelectsTheHostName()
    {
        QFETCH(QString, mailServer);
        QFETCH(QString, hostName);
        ServerContext context;
        context.setFingerTarget(kBefore.first, kBefore.second);
        MailServerDialog dialog(context);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        field(&dialog, "mailServerEdit")->setText(mailServer);
        field(&dialog, "hostNameEdit")->setText(hostName);
        // The focus starts in the other field, so finding it in hostNameEdit afterwards proves
        // that OK moved it.
        field(&dialog, "mailServerEdit")->setFocus();
        // With no steps queued, the driver closes and reports any modal window it meets, so
        // finished() shows that OK was refused without a message. It has to exist before the
        // click, because a message box would run its event loop inside it.
        ModalDriver noMessage;
        clickButton(&dialog, "okButton");
        QVERIFY2(noMessage.finished(), qPrintable(noMessage.report()));
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.focusWidget(), field(&dialog, "hostNameEdit"));
        QCOMPARE(field(&dialog, "hostNameEdit")->selectedText(), hostName);
        QCOMPARE(context.fingerTarget(), kBefore);
    }

    void cancelChangesNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel") << "button";
        QTest::newRow("Escape") << "escape";
        QTest::newRow("close box") << "close";
    }
    void cancelChangesNothing()
    {
        QFETCH(QString, how);
        ServerContext context;
        context.setFingerTarget(kBefore.first, kBefore.second);
        MailServerDialog dialog(context);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Both fields are changed first, so an unchanged target at the end means that the edits
        // were dropped, not that there were none.
        field(&dialog, "mailServerEdit")->setText("other.example");
        field(&dialog, "hostNameEdit")->setText("someone");
        // All three ways must end alike: QDialog turns Escape, and close() on a visible dialog,
        // into reject().
        if (how == "button")
            clickButton(&dialog, "cancelButton");
        else if (how == "escape")
            QTest::keyClick(field(&dialog, "hostNameEdit"), Qt::Key_Escape);
        else
            dialog.close();
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(context.fingerTarget(), kBefore);
    }

    void okPutsBothValuesInForceAsTyped()
    {
        ServerContext context;
        context.setFingerTarget(kBefore.first, kBefore.second);
        MailServerDialog dialog(context);
        field(&dialog, "mailServerEdit")->setText("  mail.other.example:2079 ");
        field(&dialog, "hostNameEdit")->setText(" acct");
        // click() works on a dialog that was never shown, and result() is enough to tell that it
        // was accepted.
        clickButton(&dialog, "okButton");
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The comparison is exact: the outer spaces and the ":2079" belong to the value and must
        // arrive untouched.
        QCOMPARE(context.fingerTarget(), Target("  mail.other.example:2079 ", " acct"));
    }

    void aUrlTheGatewayCannotUseIsRefusedWithItsReason()
    {
        ServerContext context;
        context.setFingerTarget(kBefore.first, kBefore.second);
        MailServerDialog dialog(context);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        field(&dialog, "mailServerEdit")->setText("imap://imap.provider.example?tls=none");
        field(&dialog, "hostNameEdit")->setText("office");
        QString shown;
        ModalDriver driver;
        driver.warning(&shown);
        // Returns only after the warning box is gone. The box runs its own event loop inside the
        // click, where the driver's step copies the text to shown and presses OK.
        clickButton(&dialog, "okButton");
        QVERIFY2(driver.finished(), qPrintable(driver.report()));
        QVERIFY(shown.contains("?tls=none is refused for imap.provider.example"));
        QVERIFY(dialog.isVisible());
        // The refused text is selected as a whole, so typing replaces it. Here the selection is in
        // the mail server field, whereas an empty field sends the user to the host name.
        QCOMPARE(field(&dialog, "mailServerEdit")->selectedText(), QString("imap://imap.provider.example?tls=none"));
        QCOMPARE(context.fingerTarget(), kBefore);

        // Mended, it is taken.
        field(&dialog, "mailServerEdit")->setText("imaps://imap.provider.example/Office%20Mail?keep=yes");
        clickButton(&dialog, "okButton");
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(context.fingerTarget(), Target("imaps://imap.provider.example/Office%20Mail?keep=yes", "office"));
    }

    void anotherProviderOrAccountForgetsThePasswordAndTrust_data()
    {
        QTest::addColumn<QString>("mailServer");
        QTest::addColumn<QString>("hostName");
        QTest::addColumn<bool>("forgets");
        QTest::newRow("same account, other mailbox") << "imaps://imap.provider.example/Archive" << "office" << false;
        QTest::newRow("other host") << "imaps://imap.other.example" << "office" << true;
        QTest::newRow("other port") << "imaps://imap.provider.example:1993" << "office" << true;
        // The port is written out so that only the kind differs: 993 is the standard port for
        // imaps, while pop3s without a port would stand for 995 and change both.
        QTest::newRow("other kind") << "pop3s://imap.provider.example:993" << "office" << true;
        QTest::newRow("other account") << "imaps://imap.provider.example" << "frontdesk" << true;
    }
    void anotherProviderOrAccountForgetsThePasswordAndTrust()
    {
        QFETCH(QString, mailServer);
        QFETCH(QString, hostName);
        QFETCH(bool, forgets);
        ServerContext context;
        context.setFingerTarget("imaps://imap.provider.example", "office");
        ProviderCredentials credentials;
        credentials.password = "provider secret";
        credentials.caFile = "/etc/provider-ca.pem";
        context.setProviderCredentials(credentials);
        MailServerDialog dialog(context);
        field(&dialog, "mailServerEdit")->setText(mailServer);
        field(&dialog, "hostNameEdit")->setText(hostName);
        clickButton(&dialog, "okButton");
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The new target is taken in every row; only the fate of the credentials differs.
        QCOMPARE(context.fingerTarget(), Target(mailServer.toStdString(), hostName.toStdString()));
        const ProviderCredentials kept = context.providerCredentials();
        // Password and CA file share one fate: both are dropped or both are kept.
        QCOMPARE(kept.password.empty(), forgets);
        QCOMPARE(kept.caFile.empty(), forgets);
        // It says so in the log.
        struct Lines : NotificationConsumer {
            std::vector<std::string> seen;
            void onLog(const std::string& text) override { seen.push_back(text); }
            void onMailAdded(Postbox&, const std::string&) override {}
            void onPostboxChanged(Postbox&) override {}
            bool readsPostboxes() const override { return false; }
        } lines;
        // Log texts wait in the context until they are drained, so they are collected here, after
        // OK has done its work.
        context.drainNotifications(lines);
        // When the credentials are forgotten, seen must hold this one line and nothing else;
        // otherwise it must not be exactly that.
        QCOMPARE(lines.seen == std::vector<std::string>{kProviderForgotten}, forgets);
    }
};

QTEST_MAIN(MailServerTest)
#include "mail_server_test.moc"
