// "Mail Server Password": the provider's refusal of the last password shown
// above the field, and a password with a control character refused; and what
// a refused login does to the password the gateway knows.

#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include "core/server_context.h"
#include "modal_driver.h"
#include "shell/dialogs/provider_password_dialog.h"

using namespace postbox;
using namespace postbox::testing;

class ProviderPasswordDialogTest : public QObject {
    Q_OBJECT

private slots:
    void showsTheRefusalAndRefusesControlCharacters()
    {
        ServerContext context;
        context.setFingerTarget("imaps://imap.provider.example", "office");
        context.setProviderPassword("old", false);
        QVERIFY(context.providerPasswordRefused("old", "NO [AUTHENTICATIONFAILED] Authentication failed."));
        ProviderPasswordDialog dialog(context, "office", "imap.provider.example");
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto* refusal = dialog.findChild<QLabel*>(QStringLiteral("refusalText"));
        QVERIFY(refusal);
        QCOMPARE(refusal->text(), QStringLiteral("NO [AUTHENTICATIONFAILED] Authentication failed."));
        QCOMPARE(dialog.findChild<QLabel*>(QStringLiteral("passwordPrompt"))->text(),
                 QStringLiteral("Password for office at imap.provider.example"));

        auto* field = dialog.findChild<QLineEdit*>(QStringLiteral("passwordEdit"));
        field->setText(QStringLiteral("new\x01"));
        ModalDriver driver;
        QString shown;
        driver.warning(&shown);
        clickButton(&dialog, "okButton");
        QVERIFY2(driver.finished(), qPrintable(driver.report()));
        QCOMPARE(shown, QStringLiteral("a password must not contain a control character"));
        QVERIFY(dialog.isVisible());
        QVERIFY(context.providerCredentials().password.empty());

        field->setText(QStringLiteral("new"));
        clickButton(&dialog, "okButton");
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QCOMPARE(context.providerCredentials().password, std::string("new"));
        QVERIFY(context.providerRefusal().empty());
        // Without a refusal there is nothing above the field.
        ProviderPasswordDialog again(context, "office", "imap.provider.example");
        QVERIFY(!again.findChild<QLabel*>(QStringLiteral("refusalText")));
    }

    void aRefusalForgetsOnlyTheKnownPasswordNotRemembered()
    {
        struct Case {
            const char* known;
            bool remember;
            const char* tried;
            bool forgotten;
        };
        const Case cases[] = {
            {"typed", false, "typed", true},
            {"typed", true, "typed", false},     // stored: kept until another is given
            {"newer", false, "typed", false},    // another was given meanwhile
        };
        for (const Case& c : cases) {
            ServerContext context;
            context.setProviderPassword(c.known, c.remember);
            QCOMPARE(context.providerPasswordRefused(c.tried, "NO"), c.forgotten);
            QCOMPARE(context.providerCredentials().password.empty(), c.forgotten);
            QCOMPARE(context.providerRefusal(), std::string("NO"));
        }
    }
};

QTEST_MAIN(ProviderPasswordDialogTest)
#include "provider_password_dialog_test.moc"
