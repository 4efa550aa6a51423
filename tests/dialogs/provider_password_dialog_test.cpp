// "Mail Server Password": the provider's refusal of the last password shown
// above the field, and a password with a control character refused; what a
// refused login does to the password the gateway knows; and one dialog for
// each account of the list that collects without a password.

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <tuple>

#include "core/server_context.h"
#include "directory_fixture.h"
#include "modal_driver.h"
#include "shell/dialogs/provider_password_dialog.h"
#include "store/provider_accounts.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

constexpr const char* kFirst = "imaps://127.0.0.1:9993";
constexpr const char* kFred = "imaps://127.0.0.1:9994";
constexpr const char* kMaria = "pop3://127.0.0.1:9995?tls=none";

// "Mail Server" office with a remembered password, then fred and maria
// without one, info with one, and fred's mailbox spelled another way.
void setAccounts(ServerContext& context)
{
    context.setFingerTarget(kFirst, "office");
    context.setProviderPassword("office pw", true);
    // rememberPassword is left at its default; the expected lists below show it as true even where
    // the password is empty.
    auto entry = [](const char* url, const char* account, const char* password) {
        ProviderEntry e{url, account, {}, {}, {}};
        e.credentials.password = password;
        return e;
    };
    context.setProviderList({}, {entry(kFred, "fred", ""), entry(kMaria, "maria", ""),
                                 entry("imaps://127.0.0.1:9996", "info", "info pw"),
                                 entry("imaps://127.0.0.1:9994/INBOX", "fred", "")});
}

// The passwords of the accounts in the list's order, each with whether it is remembered.
std::vector<std::pair<std::string, bool>> passwords(const std::vector<ProviderEntry>& entries)
{
    std::vector<std::pair<std::string, bool>> out;
    for (const ProviderEntry& entry : entries)
        out.emplace_back(entry.credentials.password, entry.credentials.rememberPassword);
    return out;
}

// Answers the next password dialog: records its prompt and refusal, then
// types password with "Remember" as given and OK; an empty password cancels.
ModalDriver::Step answer(QString password, bool remember, QStringList* seen)
{
    // The step runs after answer() has returned, so password and remember are captured by value.
    // Only the pointer seen is copied, and its list must outlive the step.
    return [=](QWidget* window) {
        QString shown = window->findChild<QLabel*>(QStringLiteral("passwordPrompt"))->text();
        // The refusal label exists only when a login was refused, so a missing one is normal here
        // and leaves the prompt recorded alone.
        if (auto* refusal = window->findChild<QLabel*>(QStringLiteral("refusalText")))
            shown += " / " + refusal->text();
        seen->append(shown);
        // Cancelling returns before the field and the check box are touched, so remember has no
        // effect with an empty password.
        if (password.isEmpty()) {
            clickButton(window, "cancelButton");
            return;
        }
        window->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(password);
        window->findChild<QCheckBox*>(QStringLiteral("rememberCheck"))->setChecked(remember);
        clickButton(window, "okButton");
    };
}

bool ask(ServerContext& context)
{
    // exec() runs a nested event loop, in which the queued driver step fills in the dialog. The
    // callback returns true after a cancel as well, so its return value doesn't carry the user's
    // answer.
    return askProviderPasswords(context, nullptr, [](QDialog& dialog) {
        dialog.exec();
        return true;
    });
}

}  // namespace

class ProviderPasswordDialogTest : public QObject {
    Q_OBJECT

private slots:
    void showsTheRefusalAndRefusesControlCharacters()
    {
        ServerContext context;
        context.setFingerTarget("imaps://imap.provider.example", "office");
        context.setProviderPassword("old", false);
        // The refused password is the known one and isn't remembered, so it is forgotten here. The
        // later check for an empty password relies on this: it shows that the rejected input was
        // not stored either.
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
        // The step for the warning is queued before the click, because the modal warning opens
        // during the click and needs something to close it.
        driver.warning(&shown);
        clickButton(&dialog, "okButton");
        QVERIFY2(driver.finished(), qPrintable(driver.report()));
        QCOMPARE(shown, QStringLiteral("a password must not contain a control character"));
        QVERIFY(dialog.isVisible());
        QVERIFY(context.providerCredentials().password.empty());

        // The same dialog is still open after the warning, so a corrected password can be accepted
        // in it. Accepting stores the password and clears the refusal, which is why the second
        // dialog has no refusal label.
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
            // Stands both for the return value of providerPasswordRefused() and for the known
            // password being empty afterwards.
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
            // The refusal text is kept in all three cases, even where the password stays.
            QCOMPARE(context.providerRefusal(), std::string("NO"));
        }
    }

    void eachAccountWithoutAPasswordIsAskedForItsOwn()
    {
        DirectoryFixture f;
        QVERIFY(f.loaded);
        setAccounts(f.context);
        QStringList seen;
        ModalDriver driver;
        // Two steps are enough for five accounts: office and info have passwords, and the answer
        // for fred also covers his /INBOX spelling.
        driver.then("postbox::ProviderPasswordDialog", answer("fred pw", true, &seen));
        driver.then("postbox::ProviderPasswordDialog", answer("", true, &seen));
        QVERIFY(ask(f.context));  // maria cancelled: the others go on
        QVERIFY2(driver.finished(), qPrintable(driver.report()));
        QCOMPARE(seen, (QStringList{"Password for fred at 127.0.0.1", "Password for maria at 127.0.0.1"}));
        using Passwords = std::vector<std::pair<std::string, bool>>;
        // The fifth entry, fred's other spelling, keeps an empty password of its own although
        // nobody is asked for it again.
        QCOMPARE(passwords(f.context.collectingAccounts()),
                 (Passwords{{"office pw", true}, {"fred pw", true}, {"", true}, {"info pw", true}, {"", true}}));

        // The next request asks for maria alone; given for this run only.
        seen.clear();
        driver.then("postbox::ProviderPasswordDialog", answer("maria pw", false, &seen));
        QVERIFY(ask(f.context));
        QVERIFY2(driver.finished(), qPrintable(driver.report()));
        QCOMPARE(seen, QStringList{"Password for maria at 127.0.0.1"});
        // Index 2 is maria: office comes first, then the list in the order setAccounts() gave it.
        QCOMPARE(passwords(f.context.collectingAccounts())[2], (std::pair<std::string, bool>{"maria pw", false}));
        QVERIFY(providerPasswordsNeeded(f.context).empty());  // fred's other spelling is fred

        // At shutdown the store keeps fred's password and not maria's.
        GatewaySettings settings = f.context.settings();
        // The mail server and host name are taken from fingerTarget() and put into the settings
        // before the save, so that the stored list can start with the office account.
        std::tie(settings.mailServer, settings.hostName) = f.context.fingerTarget();
        std::string message;
        QVERIFY2(settings.save(*f.store, &message), message.c_str());
        // Loading into a fresh object makes the comparison depend on what was written to the
        // store, not on values still in memory.
        GatewaySettings stored;
        stored.load(*f.store->openKey(keys::kPostKey), StoreDefaults{}, MissingValues::Leave);
        // Maria's entry reads back as empty with the flag true, although it was "maria pw" with
        // false in memory: a password given for one run leaves no trace in the stored entry.
        QCOMPARE(passwords(providerEntries(stored)),
                 (Passwords{{"office pw", true}, {"fred pw", true}, {"", true}, {"info pw", true}, {"", true}}));
    }

    void theRequestGoesAheadUnlessEveryAccountIsCancelledAndNothingElseIsAsked()
    {
        struct Case {
            const char* mailServer;
            const char* other;  // a second account, or none
            int dialogs;        // each cancelled
            bool goesAhead;
        };
        // In the first two rows every account needs a password, so cancelling all dialogs stops
        // the request. In the last two only fred is asked, and the request goes ahead after his
        // cancel because the first server still has work that needs no password.
        const Case cases[] = {
            {kFirst, nullptr, 1, false},
            {kFirst, kFred, 2, false},
            {"mail.provider.example", kFred, 1, true},       // finger still asked
            {"etrn://mx.provider.example", kFred, 1, true},  // ETRN still asked
        };
        for (const Case& c : cases) {
            // Each row gets a new context, so no password or refusal carries over from the row
            // before.
            ServerContext context;
            context.setFingerTarget(c.mailServer, "office");
            if (c.other)
                context.setProviderList({}, {ProviderEntry{c.other, "fred", {}, {}, {}}});
            QStringList seen;
            ModalDriver driver;
            for (int i = 0; i < c.dialogs; ++i)
                driver.then("postbox::ProviderPasswordDialog", answer("", true, &seen));
            QCOMPARE(ask(context), c.goesAhead);
            QVERIFY2(driver.finished(), qPrintable(driver.report()));
            // Each step records one prompt, so the count shows that no dialog beyond the expected
            // ones was answered.
            QCOMPARE(seen.size(), c.dialogs);
        }
    }

    void aRefusedAccountIsAskedForAgainWithItsOwnRefusal()
    {
        ServerContext context;
        setAccounts(context);
        // After these two calls every account is usable. The refusal then forgets maria's
        // password, as it isn't remembered, so exactly one dialog is due.
        QVERIFY(context.setAccountPassword(kFred, "fred", "fred pw", false));
        QVERIFY(context.setAccountPassword(kMaria, "maria", "maria pw", false));
        QVERIFY(context.accountPasswordRefused(kMaria, "maria", "maria pw", "-ERR [AUTH] Authentication failed."));
        QStringList seen;
        ModalDriver driver;
        driver.then("postbox::ProviderPasswordDialog", answer("maria new", false, &seen));
        QVERIFY(ask(context));
        QVERIFY2(driver.finished(), qPrintable(driver.report()));
        QCOMPARE(seen, QStringList{"Password for maria at 127.0.0.1 / -ERR [AUTH] Authentication failed."});
        // The new password clears maria's refusal. The first account's refusal is held separately
        // and was never set by hers.
        QVERIFY(context.accountRefusal(kMaria, "maria").empty());
        QVERIFY(context.providerRefusal().empty());
    }
};

// The class with Q_OBJECT is defined in this source file, so the generated .moc has to be included
// after it; without it the meta-object code would be missing at link time.
QTEST_MAIN(ProviderPasswordDialogTest)
#include "provider_password_dialog_test.moc"
