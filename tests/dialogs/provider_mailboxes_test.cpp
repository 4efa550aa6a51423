// "Provider Mailboxes": the list of provider accounts, with Add, Change and
// Remove carried out as the subcommands do it, saved at once; a refusal is
// shown and nothing changes. A password is remembered (sealed in the store)
// or kept for this run only, as "Remember" says; a finger or ETRN "Mail
// Server" gets a line saying where it is set.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include <optional>

#include "directory_fixture.h"
#include "modal_driver.h"
#include "shell/dialogs/provider_account_dialog.h"
#include "shell/admin.h"
#include "shell/dialogs/dialog_texts.h"
#include "shell/dialogs/provider_mailboxes_dialog.h"
#include "shell/window/window_texts.h"
#include "store/provider_accounts.h"

using namespace postbox;
using namespace postbox::testing;

namespace {

QStringList rows(QWidget* dialog)
{
    QStringList out;
    auto* list = dialog->findChild<QListWidget*>(QStringLiteral("providerList"));
    for (int i = 0; i < list->count(); ++i)
        out << list->item(i)->text();
    return out;
}

// Fills the account dialog and presses OK.
ModalDriver::Step fill(QString url, QString account, QString postbox, QString password)
{
    return [=](QWidget* window) {
        window->findChild<QLineEdit*>(QStringLiteral("urlEdit"))->setText(url);
        window->findChild<QLineEdit*>(QStringLiteral("accountEdit"))->setText(account);
        auto* combo = window->findChild<QComboBox*>(QStringLiteral("postboxCombo"));
        combo->setCurrentIndex(combo->findText(postbox));
        window->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(password);
        clickButton(window, "okButton");
    };
}

constexpr const char* kUrl = "imaps://127.0.0.1:9993";

// The one account's password as a new start of the gateway reads it from the store.
std::string passwordInStore(const DirectoryFixture& f)
{
    GatewaySettings stored;
    stored.load(*f.store->openKey(keys::kPostKey), StoreDefaults{}, MissingValues::Leave);
    const auto entries = providerEntries(stored);
    if (entries.size() != 1)
        return "<" + std::to_string(entries.size()) + " accounts>";
    const ProviderCredentials& c = entries[0].credentials;
    return c.password.empty() && !c.storedSealed.empty() ? std::string("<cannot be unsealed>") : c.password;
}

std::string providersOutput(DirectoryFixture& f)
{
    AdminRequest request;
    request.subcommand = "providers";
    return runAdminOnGateway(f.context, *f.store, request).out;
}

// Types the account (the same one when changing), the password and "Remember"
// into the account dialog and presses OK; what "Remember" showed goes to
// boxAtStart (a dialog without it is cancelled).
ModalDriver::Step account(QString typed, bool remember, std::optional<bool>* boxAtStart)
{
    return [=](QWidget* window) {
        window->findChild<QLineEdit*>(QStringLiteral("urlEdit"))->setText(QString::fromLatin1(kUrl));
        window->findChild<QLineEdit*>(QStringLiteral("accountEdit"))->setText(QStringLiteral("fred"));
        window->findChild<QLineEdit*>(QStringLiteral("passwordEdit"))->setText(typed);
        auto* box = window->findChild<QCheckBox*>(QStringLiteral("rememberCheck"));
        if (!box) {
            clickButton(window, "cancelButton");
            return;
        }
        *boxAtStart = box->isChecked();
        box->setChecked(remember);
        clickButton(window, "okButton");
    };
}

bool hintShown(QWidget* dialog)
{
    return !dialog->findChild<QLabel*>(QStringLiteral("fingerHint"))->isHidden();
}

}  // namespace

class ProviderMailboxesTest : public QObject {
    Q_OBJECT

private slots:
    void addChangeAndRemoveGoToTheStoreAtOnce()
    {
        DirectoryFixture f;
        QVERIFY(f.add("fred"));
        ProviderMailboxesDialog dialog(f.context, *f.store);
        QVERIFY(rows(&dialog).isEmpty());

        ModalDriver driver;
        driver.then("postbox::ProviderAccountDialog", fill("imaps://127.0.0.1:9993", "fred", "fred", "fred pw"));
        clickButton(&dialog, "addButton");
        QVERIFY2(driver.finished(), qPrintable(driver.report()));
        QCOMPARE(rows(&dialog),
                 QStringList{"imaps://127.0.0.1:9993 fred -> fred; password stored; never collected"});
        // Saved: a new load of the store has it, with its password.
        GatewaySettings stored;
        stored.load(*f.store->openKey(keys::kPostKey), StoreDefaults{}, MissingValues::Leave);
        QCOMPARE(providerEntries(stored).size(), std::size_t{1});
        QCOMPARE(providerEntries(stored)[0].credentials.password, std::string("fred pw"));

        // Changed to "by the addresses"; the password stays.
        dialog.findChild<QListWidget*>(QStringLiteral("providerList"))->setCurrentRow(0);
        driver.then("postbox::ProviderAccountDialog",
                    fill("imaps://127.0.0.1:9993?keep=yes", "fred", kByTheAddresses, ""));
        clickButton(&dialog, "changeButton");
        QVERIFY2(driver.finished(), qPrintable(driver.report()));
        QCOMPARE(rows(&dialog), QStringList{"imaps://127.0.0.1:9993?keep=yes fred -> by the addresses; password "
                                            "stored; never collected"});

        clickButton(&dialog, "removeButton");
        QVERIFY(rows(&dialog).isEmpty());
        QVERIFY(f.context.collectingAccounts().empty());
    }

    void aRefusalIsShownAndTheAccountDialogStaysOpen()
    {
        DirectoryFixture f;
        ProviderMailboxesDialog dialog(f.context, *f.store);
        ModalDriver driver;
        QString shown;
        driver.then("postbox::ProviderAccountDialog", fill("etrn://127.0.0.1", "office", kByTheAddresses, ""));
        driver.warning(&shown);
        // Still open after the refusal: cancelled now.
        driver.then("postbox::ProviderAccountDialog", [](QWidget* window) { clickButton(window, "cancelButton"); });
        clickButton(&dialog, "addButton");
        QVERIFY2(driver.finished(), qPrintable(driver.report()));
        QVERIFY2(shown.contains("finger and ETRN stay one per gateway"), qPrintable(shown));
        QVERIFY(rows(&dialog).isEmpty());
    }

    // Each case on the first entry (it takes the place of the unset "Mail
    // Server") and on an entry after a finger "Mail Server", whose values
    // are stored apart.
    void rememberStoresThePasswordAndItsAbsenceKeepsItForThisRunOnly()
    {
        const char* stored = "password stored";
        const char* runOnly = "password for this run only, not stored";
        struct Case {
            const char* name;
            const char* before;  // the account's password beforehand; none: the dialog adds the account
            bool beforeStored;
            bool boxAtStart;     // what "Remember" shows as the dialog opens
            const char* typed;
            bool remember;
            const char* inMemory;  // what the gateway collects with
            const char* inStore;   // what a new start reads
            const char* shown;     // in "providers" and in the list
        };
        const Case cases[] = {
            {"added, remembered", nullptr, false, true, "pw", true, "pw", "pw", stored},
            {"added for this run", nullptr, false, true, "pw", false, "pw", "", runOnly},
            {"empty field keeps the stored one", "old", true, true, "", true, "old", "old", stored},
            {"a new one for this run takes the stored one out", "old", true, true, "new", false, "new", "", runOnly},
            {"unchecked takes the stored one out", "old", true, true, "", false, "old", "", runOnly},
            {"checked stores the run's one", "old", false, false, "", true, "old", "old", stored},
            {"empty field keeps the run's one out", "old", false, false, "", false, "old", "", runOnly},
            {"a new one remembered over the run's one", "old", false, false, "new", true, "new", "new", stored},
        };
        for (const bool afterFinger : {false, true}) {
            for (const Case& c : cases) {
                const QByteArray where = QByteArray(c.name) + (afterFinger ? " (after finger)" : " (first)");
                DirectoryFixture f;
                if (afterFinger)
                    f.context.setFingerTarget("mail.provider.example", "office");
                if (c.before) {
                    AdminRequest add;
                    add.subcommand = "add-provider";
                    add.arguments = {kUrl, "fred"};
                    add.password = c.before;
                    const auto reply = runAdminOnGateway(f.context, *f.store, add,
                                                         c.beforeStored ? GivenPassword::Stored
                                                                        : GivenPassword::ThisRunOnly);
                    QVERIFY2(reply.status == 0, reply.err.c_str());
                }
                ProviderMailboxesDialog dialog(f.context, *f.store);
                ModalDriver driver;
                std::optional<bool> boxAtStart;
                driver.then("postbox::ProviderAccountDialog",
                            account(QString::fromLatin1(c.typed), c.remember, &boxAtStart));
                if (c.before)
                    dialog.findChild<QListWidget*>(QStringLiteral("providerList"))->setCurrentRow(0);
                clickButton(&dialog, c.before ? "changeButton" : "addButton");
                QVERIFY2(driver.finished(), where + ": " + qPrintable(driver.report()));
                QVERIFY2(boxAtStart == c.boxAtStart, where);

                const auto accounts = f.context.collectingAccounts();
                QVERIFY2(accounts.size() == 1, where);
                QVERIFY2(accounts[0].credentials.password == c.inMemory, where);
                QVERIFY2(passwordInStore(f) == c.inStore, where + ": " + passwordInStore(f).c_str());
                // The shutdown's save writes no password for this run either.
                QVERIFY2(f.context.settings().save(*f.store), where);
                QVERIFY2(passwordInStore(f) == c.inStore, where + ": at shutdown " + passwordInStore(f).c_str());
                const std::string shown = providersOutput(f);
                QVERIFY2(shown.find(c.shown) != std::string::npos, where + ": " + shown.c_str());
                QVERIFY2(rows(&dialog).size() == 1 && rows(&dialog)[0].contains(QString::fromLatin1(c.shown)),
                         where + ": " + qPrintable(rows(&dialog).join('|')));
                // A finger "Mail Server" stays and keeps its line; the unset one gave way to the account.
                QVERIFY2(hintShown(&dialog) == afterFinger, where);
            }
        }
    }

    void aFingerOrEtrnMailServerIsNamedUnderTheList()
    {
        struct Case {
            const char* mailServer;
            bool shown;
        };
        const Case cases[] = {
            {"mail.provider.example", true},
            {"mail.provider.example:2079", true},
            {"etrn://127.0.0.1:2525", true},
            {"imaps://127.0.0.1:9993", false},
            {"pop3s://127.0.0.1:9995", false},
        };
        for (const Case& c : cases) {
            DirectoryFixture f;
            f.context.setFingerTarget(c.mailServer, "office");
            ProviderMailboxesDialog dialog(f.context, *f.store);
            QVERIFY2(hintShown(&dialog) == c.shown, c.mailServer);
            QVERIFY2(rows(&dialog).size() == (c.shown ? 0 : 1), c.mailServer);
            if (!c.shown)
                continue;
            // The setting, the menu command and its dialog, by the names the window and the dialog show.
            const QString hint = dialog.findChild<QLabel*>(QStringLiteral("fingerHint"))->text();
            for (const char* name : {texts::kCommandMailServer, dialog_texts::kMailServerTitle})
                QVERIFY2(hint.contains(QStringLiteral("\"%1\"").arg(QString::fromLatin1(name))), qPrintable(hint));
            QVERIFY2(hint.contains(QStringLiteral("(%1)").arg(QString::fromLatin1(c.mailServer))), qPrintable(hint));
        }
    }
};

QTEST_MAIN(ProviderMailboxesTest)
#include "provider_mailboxes_test.moc"
