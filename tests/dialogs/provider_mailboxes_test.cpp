// "Provider Mailboxes": the list of provider accounts, with Add, Change and
// Remove carried out as the subcommands do it, saved at once; a refusal is
// shown and nothing changes.

#include <QComboBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>

#include "directory_fixture.h"
#include "modal_driver.h"
#include "shell/dialogs/provider_account_dialog.h"
#include "shell/dialogs/provider_mailboxes_dialog.h"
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
};

QTEST_MAIN(ProviderMailboxesTest)
#include "provider_mailboxes_test.moc"
